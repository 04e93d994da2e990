// A data file whose first creation was cut short (the engine writes the signature last) is moved
// aside under a name that says so, with a warning naming both paths, and a new store is made; a
// file with the signature that is damaged, or a file longer than a header whose header is only
// zeros, stays an error and is left as it was. A file of no more than a header's length, all
// zeros, is what a cut keeping the first write's length without its bytes leaves: set aside too. A
// first creation stopped anywhere leaves a file that the store sets aside or opens as an empty
// store.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/armazenamento/criacao_inacabada.hpp"
#include "engine/file_backend.hpp"
#include "tests/core/store/fixture.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/memory_backend.hpp"

namespace pratovia::testing {
namespace {

std::vector<std::uint8_t> ler_ficheiro(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void escrever_ficheiro(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::filesystem::path> conteudo_da_pasta(const std::filesystem::path& pasta) {
  std::vector<std::filesystem::path> v;
  for (const auto& e : std::filesystem::directory_iterator(pasta)) v.push_back(e.path().filename());
  std::sort(v.begin(), v.end());
  return v;
}

// The file a creation leaves when it stops after the layout is on disk and before the header
// with the signature is: the third sync of the creation (after the header without the signature,
// then the layout) fails, and what was not synced is lost.
std::vector<std::uint8_t> criacao_cortada() {
  zorv::test::MemoryStore memoria;
  memoria.fail_sync(3);
  auto db = zorv::Database::open(memoria.backend(), true, opcoes_motor());
  EXPECT_FALSE(db.has_value());
  return memoria.crash_image_dropping_unsynced();
}

// The store opens as new, the old file sits beside it untouched, and the warning names both.
void esperar_posto_de_lado(const std::filesystem::path& pasta,
                           const std::vector<std::uint8_t>& antigo, const RelogioManual& relogio) {
  log::Captura captura;
  std::optional<Resultado<Armazenamento>> aberto(abrir_armazenamento(pasta, relogio.relogio()));
  auto& a = *aberto;
  ASSERT_TRUE(a.has_value()) << a.error().mensagem
                             << (a.error().causa ? " / " + a.error().causa->mensagem : "");
  const auto nome = pasta / "pratovia.zorv.criacao-inacabada-20260301T120000Z";
  EXPECT_EQ(conteudo_da_pasta(pasta),
            (std::vector<std::filesystem::path>{"pratovia.zorv", nome.filename()}));
  EXPECT_EQ(ler_ficheiro(nome), antigo);

  const auto avisos = captura.com_mensagem(
      "ficheiro de dados com a criação inacabada posto de lado; é criado um novo");
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].nivel, log::Nivel::aviso);
  EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "ficheiro")),
            (pasta / "pratovia.zorv").string());
  EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "posto_de_lado")), nome.string());

  // A working store, also after a reopen.
  ASSERT_TRUE(guardar_cache(*a, "k", nlohmann::json(1)).has_value());
  aberto.reset();
  auto b = abrir_armazenamento(pasta, relogio.relogio());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(ler_cache(*b, "k").value(), nlohmann::json(1));
}

TEST(CriacaoInacabada, FicheiroDeUmaCriacaoCortadaEPostoDeLadoEHaUmNovo) {
  PastaTemporaria pasta;
  RelogioManual relogio;
  const auto imagem = criacao_cortada();
  ASSERT_GE(imagem.size(), 4096u);
  ASSERT_TRUE(e_criacao_inacabada(imagem));
  escrever_ficheiro(pasta.caminho() / "pratovia.zorv", imagem);
  esperar_posto_de_lado(pasta.caminho(), imagem, relogio);
}

// A cut before the first sync that kept the length of the header's write and not its bytes.
TEST(CriacaoInacabada, UmCabecalhoDeZerosSemMaisNadaEPostoDeLadoEHaUmNovo) {
  for (std::size_t tamanho : {std::size_t{320}, std::size_t{9}, std::size_t{1}}) {
    SCOPED_TRACE(tamanho);
    PastaTemporaria pasta;
    RelogioManual relogio;
    const std::vector<std::uint8_t> zeros(tamanho, 0);
    escrever_ficheiro(pasta.caminho() / "pratovia.zorv", zeros);
    esperar_posto_de_lado(pasta.caminho(), zeros, relogio);
  }
}

// Forwards to the real file, and kills its own process when the creation writes the signature.
class MorreNaAssinatura final : public zorv::Backend {
 public:
  explicit MorreNaAssinatura(std::unique_ptr<zorv::Backend> real) : real_(std::move(real)) {}
  std::string debug_string() const override { return real_->debug_string(); }
  std::expected<std::uint64_t, zorv::IoError> len() const override { return real_->len(); }
  std::expected<std::vector<std::uint8_t>, zorv::IoError> read(std::uint64_t o,
                                                               std::uint64_t n) const override {
    return real_->read(o, n);
  }
  std::expected<void, zorv::IoError> set_len(std::uint64_t n) override { return real_->set_len(n); }
  std::expected<void, zorv::IoError> sync_data(bool eventual) override {
    return real_->sync_data(eventual);
  }
  std::expected<void, zorv::IoError> write(std::uint64_t o,
                                           std::span<const std::uint8_t> d) override {
    if (o == 0 && !d.empty() && d[0] != 0) ::raise(SIGKILL);
    return real_->write(o, d);
  }

 private:
  std::unique_ptr<zorv::Backend> real_;
};

TEST(CriacaoInacabada, ProcessoMortoNaPrimeiraAberturaNaoImpedeAsSeguintes) {
  PastaTemporaria pasta;
  RelogioManual relogio;
  const auto caminho = pasta.caminho() / "pratovia.zorv";
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    // The store's own first open, on its own settings, killed at the signature.
    auto ficheiro = zorv::FileBackend::open_path(caminho);
    if (!ficheiro) ::_exit(2);
    auto db = zorv::Database::open(std::make_unique<MorreNaAssinatura>(std::move(*ficheiro)), true,
                                   opcoes_motor());
    ::_exit(db ? 3 : 4);
  }
  int estado = 0;
  ASSERT_EQ(::waitpid(filho, &estado, 0), filho);
  ASSERT_TRUE(WIFSIGNALED(estado)) << "exit " << WEXITSTATUS(estado);
  ASSERT_EQ(WTERMSIG(estado), SIGKILL);

  const auto antigo = ler_ficheiro(caminho);
  ASSERT_TRUE(e_criacao_inacabada(antigo));
  // The engine's own open still refuses it.
  {
    auto ficheiro = zorv::FileBackend::open_path(caminho);
    ASSERT_TRUE(ficheiro.has_value());
    auto db = zorv::Database::open(std::move(*ficheiro), true, opcoes_motor());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(zorv::to_string(db.error()), "I/O error: invalid data");
  }
  esperar_posto_de_lado(pasta.caminho(), antigo, relogio);
}

TEST(CriacaoInacabada, OutrosFicheirosQueNaoAbremFicamComoEstavam) {
  // A real store file, closed.
  std::vector<std::uint8_t> valido;
  {
    PastaTemporaria pasta;
    { auto a = abrir_ou_falhar(pasta.caminho(), relogio_sistema()); }
    valido = ler_ficheiro(pasta.caminho() / "pratovia.zorv");
  }
  const auto cortado = criacao_cortada();
  struct Caso {
    const char* o_que;
    std::vector<std::uint8_t> bytes;
    const char* causa;
  };
  std::vector<Caso> casos;
  {
    auto v = valido;
    v[64] = 9;  // slot 0 version
    casos.push_back({"assinatura presente e versão estragada", v,
                     "DB corrupted: Expected file format version <= 3, found 9"});
  }
  {
    // The smallest file the engine makes (the creation's own length), its header zeroed: longer
    // than a header, so no cut creation.
    auto v = cortado;
    ASSERT_EQ(v.size(), 1589248u);
    std::fill(v.begin(), v.begin() + 320, 0);
    casos.push_back(
        {"ficheiro mínimo do motor com o cabeçalho a zeros", v, "I/O error: invalid data"});
  }
  {
    auto v = valido;
    std::fill(v.begin(), v.begin() + 320, 0);
    casos.push_back({"cabeçalho todo a zeros", v, "I/O error: invalid data"});
  }
  casos.push_back(
      {"321 bytes a zeros", std::vector<std::uint8_t>(321, 0), "I/O error: invalid data"});
  {
    auto v = std::vector<std::uint8_t>(320, 0);
    v[319] = 1;
    casos.push_back({"320 bytes, um deles não zero", v, "I/O error: invalid data"});
  }
  {
    auto v = cortado;
    v[64 + 110] ^= 1;  // a byte under slot 0's checksum
    casos.push_back({"criação cortada com um slot estragado", v, "I/O error: invalid data"});
  }
  {
    auto v = cortado;
    v[104 + 64] = 1;  // slot 0 at transaction 1: something could have been committed
    v[104 + 192] = 1;
    casos.push_back({"criação cortada com transações", v, "I/O error: invalid data"});
  }
  {
    auto v = valido;
    std::fill(v.begin(), v.begin() + 9, 0);  // the signature of a file in use, gone
    casos.push_back({"ficheiro usado sem assinatura", v, "I/O error: invalid data"});
  }
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.o_que);
    PastaTemporaria pasta;
    const auto caminho = pasta.caminho() / "pratovia.zorv";
    escrever_ficheiro(caminho, caso.bytes);
    auto a = abrir_armazenamento(pasta.caminho(), relogio_sistema());
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().mensagem, "não foi possível abrir " + caminho.string());
    ASSERT_TRUE(a.error().causa);
    EXPECT_EQ(a.error().causa->mensagem, caso.causa);
    EXPECT_EQ(conteudo_da_pasta(pasta.caminho()),
              (std::vector<std::filesystem::path>{"pratovia.zorv"}));
    EXPECT_EQ(ler_ficheiro(caminho), caso.bytes);
  }
}

// ---- Every stop of the first creation ----
//
// The store's first open, stopped at each write, sync and length change of the engine's open
// that creates the file. The disk then holds the last synced image and some of the writes made
// since, as a power cut leaves it: none, all, each one alone, all but each one, and each write of
// more than one sector torn after its first sector (with the ones before it kept), and each write
// that made the file longer with only its new length kept, its bytes read as zeros (with no other
// write, or with all the others). Each such file
// either opens as an empty store or is set aside for a new one; then a first operation is stored
// and found again after a reopen.

std::string texto(const zorv::test::CallStop& paragem) {
  using Em = zorv::test::CallStop::At;
  const char* o_que = paragem.at == Em::Write  ? "escrita"
                      : paragem.at == Em::Sync ? "sincronização"
                                               : "mudança de comprimento";
  return fmt::format("paragem na {} {}", o_que, paragem.nth);
}

struct Disco {
  std::string nome;
  std::vector<std::uint8_t> bytes;
};

std::vector<Disco> discos_possiveis(const zorv::test::MemoryStore& memoria) {
  const auto pendentes = memoria.pending();
  std::set<std::size_t> todos;
  for (std::size_t i = 0; i < pendentes.size(); ++i) todos.insert(i);
  std::vector<Disco> discos{{"nenhuma", memoria.crash_image_keeping({})}};
  if (pendentes.empty()) return discos;
  discos.push_back({"todas", memoria.crash_image_keeping(todos)});
  for (std::size_t i = 0; i < pendentes.size(); ++i) {
    if (pendentes.size() > 1) {
      discos.push_back({fmt::format("só a {}", i), memoria.crash_image_keeping({i})});
      auto menos = todos;
      menos.erase(i);
      discos.push_back({fmt::format("todas menos a {}", i), memoria.crash_image_keeping(menos)});
    }
    if (pendentes[i].kind == zorv::test::PendingOp::Kind::Write &&
        pendentes[i].data.size() > zorv::test::SECTOR_SIZE) {
      discos.push_back(
          {fmt::format("a {} cortada no primeiro sector", i), memoria.crash_image_torn(i, 1)});
    }
  }
  for (std::size_t i : memoria.growing_writes()) {
    discos.push_back(
        {fmt::format("da {} só o comprimento", i), memoria.crash_image_length_only({}, i)});
    auto outras = todos;
    outras.erase(i);
    discos.push_back({fmt::format("todas, da {} só o comprimento", i),
                      memoria.crash_image_length_only(outras, i)});
  }
  return discos;
}

std::string texto_erro(const Erro& e) {
  return e.mensagem + (e.causa ? " / " + e.causa->mensagem : "");
}

// Opens the store over `imagem`; tells whether it was set aside.
bool abre_ou_poe_de_lado(const std::vector<std::uint8_t>& imagem, const std::string& caso) {
  PastaTemporaria pasta;
  RelogioManual relogio;
  const auto caminho = pasta.caminho() / "pratovia.zorv";
  escrever_ficheiro(caminho, imagem);
  const auto posto_de_lado = pasta.caminho() / "pratovia.zorv.criacao-inacabada-20260301T120000Z";
  bool afastado = false;
  {
    auto a = abrir_armazenamento(pasta.caminho(), relogio.relogio());
    EXPECT_TRUE(a.has_value()) << caso << ": " << texto_erro(a.error());
    if (!a) return false;
    afastado = std::filesystem::exists(posto_de_lado);
    if (afastado) {
      EXPECT_EQ(conteudo_da_pasta(pasta.caminho()),
                (std::vector<std::filesystem::path>{"pratovia.zorv", posto_de_lado.filename()}))
          << caso;
      EXPECT_EQ(ler_ficheiro(posto_de_lado), imagem) << caso;
    } else {
      EXPECT_EQ(conteudo_da_pasta(pasta.caminho()),
                (std::vector<std::filesystem::path>{"pratovia.zorv"}))
          << caso;
    }
    auto historico = listar_historico(*a, std::nullopt, 10);
    EXPECT_TRUE(historico.has_value() && historico->empty()) << caso;
    NovaOperacao nova;
    nova.tipo = "venda";
    nova.rota = "/api/vendas";
    auto op = enfileirar_operacao(*a, std::move(nova));
    EXPECT_TRUE(op.has_value()) << caso << ": " << (op ? "" : texto_erro(op.error()));
  }
  auto b = abrir_armazenamento(pasta.caminho(), relogio.relogio());
  EXPECT_TRUE(b.has_value()) << caso << ": reaberto: " << (b ? "" : texto_erro(b.error()));
  if (!b) return afastado;
  auto pendentes = listar_pendentes(*b, 10);
  EXPECT_TRUE(pendentes.has_value() && pendentes->size() == 1 && (*pendentes)[0].id == 1 &&
              (*pendentes)[0].rota == "/api/vendas")
      << caso;
  return afastado;
}

TEST(CriacaoInacabada, CadaParagemDaPrimeiraCriacaoDeixaUmFicheiroQueOArmazenamentoUsa) {
  std::uint64_t escritas = 0, sincronizacoes = 0, comprimentos = 0;
  {
    zorv::test::MemoryStore sonda;
    auto db = zorv::Database::open(sonda.backend(), true, opcoes_motor());
    ASSERT_TRUE(db.has_value()) << zorv::to_string(db.error());
    escritas = sonda.write_count();
    sincronizacoes = sonda.sync_count();
    comprimentos = sonda.set_len_count();
  }
  // The creation's own syncs and the one that marks the file in use.
  EXPECT_LE(sincronizacoes, 4u);
  ASSERT_EQ(comprimentos, 1u);

  int casos = 0, postos_de_lado = 0;
  for (const auto& paragem : zorv::test::every_stop(escritas, sincronizacoes, comprimentos)) {
    zorv::test::MemoryStore memoria;
    memoria.fail_at(paragem);
    {
      // The failed call leaves the page cache refusing everything after it: the process stops.
      auto db = zorv::Database::open(memoria.backend(), true, opcoes_motor());
      ASSERT_FALSE(db.has_value()) << texto(paragem) << ": the open survived its stop";
    }
    for (const Disco& disco : discos_possiveis(memoria)) {
      const std::string caso = fmt::format("{}, mantidas {}", texto(paragem), disco.nome);
      postos_de_lado += abre_ou_poe_de_lado(disco.bytes, caso) ? 1 : 0;
      ++casos;
    }
  }
  RecordProperty("casos", casos);
  RecordProperty("postos_de_lado", postos_de_lado);
  // Both outcomes occur: a stop before the signature is set aside, one after it opens in place.
  EXPECT_GT(postos_de_lado, 0);
  EXPECT_LT(postos_de_lado, casos);
}

TEST(CriacaoInacabada, UmNomeJaUsadoGanhaUmNumero) {
  PastaTemporaria pasta;
  const auto caminho = pasta.caminho() / "pratovia.zorv";
  const Instante quando{std::chrono::nanoseconds(INSTANTE_BASE_NS)};
  const auto primeiro = nome_criacao_inacabada(caminho, quando);
  EXPECT_EQ(primeiro.filename(), "pratovia.zorv.criacao-inacabada-20260301T120000Z");
  escrever_ficheiro(primeiro, {1});
  EXPECT_EQ(nome_criacao_inacabada(caminho, quando).filename(),
            "pratovia.zorv.criacao-inacabada-20260301T120000Z-1");
}

}  // namespace
}  // namespace pratovia::testing
