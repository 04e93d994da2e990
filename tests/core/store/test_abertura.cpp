// Opening the store: folder and file creation, the five tables, the exclusive lock, the
// texts of its failures, reopening after a process died without closing; meta times and the
// id map.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/core/store/fixture.hpp"

namespace pratovia::testing {
namespace {

using zorv::StrType;
using zorv::U64Type;

// Every one of the five tables opens with its types in a read transaction.
void esperar_cinco_tabelas(const Armazenamento& a) {
  auto rx = a.base_dados.begin_read();
  ASSERT_TRUE(rx.has_value());
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_TRUE((rx->open_table<U64Type, StrType>("outbox").has_value()));
  EXPECT_TRUE((rx->open_table<StrType, U64Type>("meta").has_value()));
  EXPECT_TRUE((rx->open_table<StrType, StrType>("cache").has_value()));
  EXPECT_TRUE((rx->open_table<U64Type, StrType>("sync_log").has_value()));
  EXPECT_TRUE((rx->open_table<StrType, StrType>("ids_locais").has_value()));
}

TEST(Abertura, CriaPastasFicheiroETabelasEReabreSemPerderNada) {
  PastaTemporaria pasta;
  const auto dados = pasta.caminho() / "a" / "b" / "dados";
  RelogioManual relogio;
  {
    // This first store lives only in the inner block: it has to close and release its lock before
    // the second open below.
    auto a = abrir_ou_falhar(dados, relogio.relogio());
    EXPECT_EQ(a.caminho, dados / "pratovia.zorv");
    EXPECT_TRUE(std::filesystem::is_regular_file(dados / "pratovia.zorv"));
    esperar_cinco_tabelas(a);
    ASSERT_TRUE(guardar_id_local(a, "local_1", "n1").has_value());
  }
  auto a = abrir_ou_falhar(dados, relogio.relogio());
  esperar_cinco_tabelas(a);
  EXPECT_EQ(ler_ids_locais(a).value().at("local_1"), "n1");
}

TEST(Abertura, SegundaAberturaFalhaComOTextoDoBloqueio) {
  PastaTemporaria pasta;
  auto primeira = abrir_ou_falhar(pasta.caminho(), relogio_sistema());
  // `primeira` is still alive and holds the lock, so even a second open from the same process is
  // refused.
  auto segunda = abrir_armazenamento(pasta.caminho());
  ASSERT_FALSE(segunda.has_value());
  // The outer message names the file; the engine's own text travels in `causa`.
  EXPECT_EQ(segunda.error().mensagem,
            "não foi possível abrir " + (pasta.caminho() / "pratovia.zorv").string());
  ASSERT_TRUE(segunda.error().causa);
  EXPECT_EQ(segunda.error().causa->mensagem, "Database already open. Cannot acquire lock.");
}

TEST(Abertura, PastaQueEFicheiroFalhaAoCriarAPasta) {
  PastaTemporaria pasta;
  const auto ficheiro = pasta.caminho() / "ficheiro";
  std::ofstream(ficheiro) << "x";
  // Two ways to fail: the data folder's path is itself a file, or one of its parents is.
  for (const auto& alvo : {ficheiro, ficheiro / "dentro"}) {
    auto a = abrir_armazenamento(alvo);
    ASSERT_FALSE(a.has_value()) << alvo;
    EXPECT_EQ(a.error().mensagem, "não foi possível criar a pasta de dados " + alvo.string());
    EXPECT_TRUE(a.error().causa);
  }
}

TEST(Abertura, FicheiroVazioEIniciadoComoBaseNova) {
  PastaTemporaria pasta;
  // The temporary stream creates the file and closes it at the end of the statement, leaving zero
  // bytes for the store to find.
  std::ofstream(pasta.caminho() / "pratovia.zorv").flush();
  ASSERT_EQ(std::filesystem::file_size(pasta.caminho() / "pratovia.zorv"), 0u);
  auto a = abrir_ou_falhar(pasta.caminho(), relogio_sistema());
  esperar_cinco_tabelas(a);
}

TEST(Abertura, TabelaComOutrosTiposDaOTextoDoMotor) {
  PastaTemporaria pasta;
  {
    // The engine is used directly to make a valid database whose "meta" maps u64 to text, where
    // the store expects text to u64. The block closes it so that the lock is free for the store.
    auto backend = zorv::FileBackend::open_path(pasta.caminho() / "pratovia.zorv");
    ASSERT_TRUE(backend.has_value());
    auto db = zorv::Database::open(std::move(*backend), true);
    ASSERT_TRUE(db.has_value());
    auto tx = db->begin_write();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((tx->open_table<U64Type, StrType>("meta").has_value()));
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }
  auto a = abrir_armazenamento(pasta.caminho());
  ASSERT_FALSE(a.has_value());
  // Here the engine's text is the top message itself, not a `causa` under a message about opening
  // the file.
  EXPECT_EQ(a.error().mensagem, "meta is of type Table<u64, &str>");
}

// A child process commits, then is killed without closing; the file reopens with everything.
TEST(Abertura, ProcessoMortoSemFecharDeixaTudoOQueConfirmou) {
  PastaTemporaria pasta;
  int canal[2];
  ASSERT_EQ(::pipe(canal), 0);
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    ::close(canal[0]);
    // The child leaves only through _exit or the kill, so it never runs the destructors it
    // inherited; PastaTemporaria's would delete the folder the parent still needs. Each step has
    // its own exit code.
    auto a = abrir_armazenamento(pasta.caminho());
    if (!a) ::_exit(2);
    for (int i = 0; i < 3; ++i) {
      NovaOperacao n;
      n.tipo = "venda";
      n.rota = "/api/vendas";
      n.payload = {{"n", i}};
      if (!enfileirar_operacao(*a, std::move(n))) ::_exit(3);
    }
    // The loop stored ids 1, 2 and 3 with n = 0, 1 and 2; marking id 2 leaves 1 and 3 pending.
    if (!marcar_sincronizada(*a, 2, MENSAGEM_SINCRONIZADA)) ::_exit(4);
    if (!guardar_id_local(*a, "local_x", "nuvem_x")) ::_exit(5);
    if (!guardar_cache(*a, "k", nlohmann::json::array({1, 2}))) ::_exit(6);
    const char pronto = 'p';
    // Sent only after every call above has returned, so the parent cannot kill the child before
    // its writes are confirmed.
    if (::write(canal[1], &pronto, 1) != 1) ::_exit(7);
    while (true) ::pause();
  }
  ::close(canal[1]);
  char lido = 0;
  // The parent has closed its own write end, so if the child exits early this read returns 0 and
  // fails instead of waiting forever.
  ASSERT_EQ(::read(canal[0], &lido, 1), 1);
  ::close(canal[0]);
  ::kill(filho, SIGKILL);
  int estado = 0;
  // Waiting for the child's end guarantees that its hold on the file is gone before the reopen
  // below.
  ASSERT_EQ(::waitpid(filho, &estado, 0), filho);
  // Confirms that the child died by a signal while its store was still open, rather than through
  // one of the exits above.
  ASSERT_TRUE(WIFSIGNALED(estado));

  auto a = abrir_ou_falhar(pasta.caminho(), relogio_sistema());
  auto pendentes = listar_pendentes(a, 100).value();
  ASSERT_EQ(pendentes.size(), 2u);
  EXPECT_EQ(pendentes[0].id, 1u);
  // The second pending operation is id 3, which carries n = 2.
  EXPECT_EQ(pendentes[1].payload, (nlohmann::json{{"n", 2}}));
  EXPECT_EQ(resumo_fila(a, false).value().sincronizadas, 1u);
  EXPECT_TRUE(ler_ultima_sincronizacao(a).value().has_value());
  EXPECT_EQ(ler_ids_locais(a).value().at("local_x"), "nuvem_x");
  EXPECT_EQ(ler_cache(a, "k").value(), nlohmann::json::array({1, 2}));
  NovaOperacao n;
  n.tipo = "t";
  n.rota = "/r";
  // The id counter survived too: after 1, 2 and 3 the next id is 4.
  EXPECT_EQ(enfileirar_operacao(a, std::move(n)).value().id, 4u);
}

TEST_F(StoreTest, MarcarCopiaGuardaMilissegundosEDevolveOMesmoTexto) {
  EXPECT_EQ(ler_ultima_copia(a()).value(), std::nullopt);
  EXPECT_EQ(ler_ultima_sincronizacao(a()).value(), std::nullopt);
  struct Caso {
    std::int64_t depois_ns;
    std::string texto;
  };
  // Times are cut to whole milliseconds, not rounded: 250,100,000 ns gives .250, and 999,999,999
  // ns gives .999 instead of moving on to the next second. With no milliseconds left over, the
  // fraction is omitted.
  const Caso casos[] = {
      {0, "2026-03-01T12:00:00+00:00"},
      {250'100'000, "2026-03-01T12:00:00.250+00:00"},
      {999'999'999, "2026-03-01T12:00:00.999+00:00"},
  };
  for (const auto& c : casos) {
    relogio.definir(INSTANTE_BASE_NS + c.depois_ns);
    EXPECT_EQ(marcar_copia(a()).value(), c.texto);
    EXPECT_EQ(ler_ultima_copia(a()).value(), c.texto);
    // The table keeps milliseconds since the epoch: for the second case, 1772366400000 + 250 =
    // 1772366400250.
    EXPECT_EQ(meta("ultima_copia_ms"),
              static_cast<std::uint64_t>((INSTANTE_BASE_NS + c.depois_ns) / 1'000'000));
  }
}

TEST_F(StoreTest, IdsLocaisGuardamOUltimoIdDaNuvem) {
  EXPECT_TRUE(ler_ids_locais(a()).value().empty());
  ASSERT_TRUE(guardar_id_local(a(), "local_a", "primeiro").has_value());
  // Writing the same local id again replaces the first value, so the map below holds only
  // "segundo" for it.
  ASSERT_TRUE(guardar_id_local(a(), "local_a", "segundo").has_value());
  ASSERT_TRUE(guardar_id_local(a(), "", "vazio").has_value());
  auto mapa = ler_ids_locais(a()).value();
  EXPECT_EQ(mapa,
            (std::unordered_map<std::string, std::string>{{"local_a", "segundo"}, {"", "vazio"}}));
}

}  // namespace
}  // namespace pratovia::testing
