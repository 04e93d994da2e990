// The program with its data folder on a small file system that four clients fill: it stays up,
// answers every enqueue truly (201 stored, 500 not), and takes enqueues again as soon as there
// is room, without a restart; after one, every operation answered 201 is there and none
// answered 500 is. With a backlog being sent while the folder fills, the read routes answer
// while it is full, and the sync goes on by itself once there is room: everything answered
// 201 reaches the cloud, nothing answered 500 does.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/xvfb/nuvem_e2e.hpp"
#include "tests/e2e/xvfb/programa_e2e.hpp"
#include "tests/support/montagem_propria.hpp"

namespace pratovia::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace teste = desktop::teste;

constexpr std::uint64_t TAMANHO_TMPFS = 4 << 20;
constexpr std::uint64_t TAMANHO_ENCHIMENTO = 1 << 20;  // given back once the folder is full
constexpr int CLIENTES = 4;
constexpr int RECUSAS_POR_CLIENTE = 4;  // a client stops after this many refused enqueues
constexpr int PEDIDOS_POR_CLIENTE = 400;
// How long the sync may take to send the backlog once there is room.
constexpr auto PRAZO_SINCRONIZACAO = std::chrono::seconds(240);

json operacao(std::uint64_t n) {
  return {{"tipo", "venda"},
          {"entidade", "pedido"},
          {"rota", "/api/vendas"},
          {"id_local", id_local(n)},
          {"payload", {{"n", n}, {"linhas", std::string(12 << 10, 'x')}}}};
}

class DiscoCheio : public ::testing::Test {
 protected:
  void SetUp() override { teste::adotar_orfaos(); }
  void TearDown() override {
    if (programa_) programa_->matar();
    teste::restantes_apos(0ms);
    if (montado_) testing::desmontar(pasta_);
  }

  // One enqueue of operation n; its status (0: no answer) is recorded. The first request that
  // gets no answer keeps where the program's threads stood (their stacks) for the failure.
  int enfileirar(std::uint64_t n, const json& op) {
    const auto r = programa_->enfileirar(op);
    const int estado = r ? r->estado : 0;
    if (estado == 0) sem_resposta(fmt::format("POST /api/enfileirar of operation {}", n));
    std::lock_guard lock(guarda_);
    respostas_[id_local(n)] = estado;
    return estado;
  }
  int enfileirar(std::uint64_t n) { return enfileirar(n, operacao(n)); }

  void sem_resposta(const std::string& pedido) {
    std::lock_guard lock(guarda_);
    if (!onde_parou_.empty()) return;
    onde_parou_ = pedido + " got no answer within the client's limit\n" + programa_->diagnostico();
  }
  // Empty while every request was answered.
  std::string onde_parou() {
    std::lock_guard lock(guarda_);
    return onde_parou_;
  }

  // Statuses of the answers by status.
  std::map<int, int> por_estado() {
    std::lock_guard lock(guarda_);
    std::map<int, int> r;
    for (const auto& [id, estado] : respostas_) ++r[estado];
    return r;
  }

  // Every operation in the store after a restart, by id_local.
  std::map<std::string, int> guardadas_apos_reinicio() {
    EXPECT_TRUE(programa_->terminar()) << programa_->diagnostico();
    EXPECT_TRUE(programa_->iniciar("depois")) << programa_->diagnostico();
    std::map<std::string, int> guardadas;
    std::optional<std::uint64_t> antes;
    for (;;) {
      const auto r =
          programa_->pedir("GET", "/api/historico?limite=500" +
                                      (antes ? "&antes=" + std::to_string(*antes) : std::string()));
      EXPECT_TRUE(r && r->estado == 200) << programa_->diagnostico();
      if (!r || r->estado != 200) return guardadas;
      const json pagina = json::parse(r->corpo, nullptr, false);
      for (const auto& op : pagina["operacoes"]) ++guardadas[op["id_local"].get<std::string>()];
      if (pagina["proximo"].is_null()) break;
      antes = pagina["proximo"].get<std::uint64_t>();
    }
    return guardadas;
  }

  PastaTemporaria casa_;
  std::optional<ProgramaE2E> programa_;
  std::filesystem::path pasta_;
  bool montado_ = false;
  std::mutex guarda_;
  std::map<std::string, int> respostas_;  // by id_local
  std::string onde_parou_;
};

TEST_F(DiscoCheio, FourClientsFillTheFolderAndTheProgramGoesOnOnceThereIsRoom) {
  OpcoesPrograma opcoes;
  opcoes.cloud_url = "http://127.0.0.1:9";  // never answers: everything stays pending
  opcoes.intervalo_segundos = 3600;
  programa_.emplace(casa_.caminho(), std::move(opcoes));
  pasta_ = programa_->pasta_dados();
  if (auto m = testing::montar_tmpfs_proprio(pasta_, TAMANHO_TMPFS); !m) {
    if (testing::montagem_obrigatoria()) FAIL() << "cannot mount the tmpfs: " << m.error();
    GTEST_SKIP() << "cannot mount the tmpfs: " << m.error();
  }
  montado_ = true;
  const auto enchimento = pasta_ / "enchimento";
  std::ofstream(enchimento) << std::string(TAMANHO_ENCHIMENTO, 'e');
  ASSERT_EQ(std::filesystem::file_size(enchimento), TAMANHO_ENCHIMENTO);
  ASSERT_TRUE(programa_->iniciar("cheio")) << programa_->diagnostico();

  // Four clients enqueue until each has been refused a few times: the folder is full.
  std::atomic<std::uint64_t> proximo{1};
  std::vector<std::thread> clientes;
  for (int c = 0; c < CLIENTES; ++c) {
    clientes.emplace_back([&] {
      int recusas = 0;
      for (int i = 0; i < PEDIDOS_POR_CLIENTE && recusas < RECUSAS_POR_CLIENTE; ++i) {
        if (enfileirar(proximo++) != 201) ++recusas;
      }
    });
  }
  for (auto& t : clientes) t.join();
  std::map<int, int> por_estado;
  for (const auto& [id, estado] : respostas_) ++por_estado[estado];
  ASSERT_TRUE(programa_->vivo()) << programa_->diagnostico();
  EXPECT_GT(por_estado[201], 0);
  EXPECT_GT(por_estado[500], 0) << "the folder never filled";
  EXPECT_EQ(por_estado.size(), por_estado.count(201) + por_estado.count(500))
      << "only 201 and 500 answers";
  const auto saude = programa_->pedir("GET", "/saude");
  ASSERT_TRUE(saude && saude->estado == 200) << programa_->diagnostico();

  // Room again: enqueues are taken without a restart (a reopen that failed is tried again
  // within a few seconds).
  std::filesystem::remove(enchimento);
  EXPECT_TRUE(teste::esperar_ate(30s, [&] { return enfileirar(proximo++) == 201; }))
      << programa_->diagnostico();
  ASSERT_TRUE(programa_->vivo()) << programa_->diagnostico();

  // After a restart, the store holds exactly what was answered 201.
  const auto guardadas = guardadas_apos_reinicio();
  std::vector<std::string> perdidas, guardadas_com_500, duplicadas;
  for (const auto& [id, estado] : respostas_) {
    if (estado == 201 && !guardadas.contains(id)) perdidas.push_back(id);
    if (estado == 500 && guardadas.contains(id)) guardadas_com_500.push_back(id);
  }
  for (const auto& [id, n] : guardadas)
    if (n != 1) duplicadas.push_back(id);
  EXPECT_EQ(perdidas, std::vector<std::string>{}) << "answered 201, not stored";
  EXPECT_EQ(guardadas_com_500, std::vector<std::string>{}) << "answered 500, stored";
  EXPECT_EQ(duplicadas, std::vector<std::string>{});
}

constexpr std::uint64_t TAMANHO_TMPFS_FILA = 8 << 20;
constexpr std::uint64_t ENCHIMENTO_FILA = 2 << 20;
// The backlog waiting for the cloud when the folder starts to fill: two sync batches.
constexpr std::uint64_t PENDENTES = SOB_SANITIZER ? 600 : 2000;

json operacao_pequena(std::uint64_t n) {
  return {{"tipo", "venda"},
          {"entidade", "pedido"},
          {"rota", "/api/vendas"},
          {"id_local", id_local(n)},
          {"chave_idempotencia", "chave-" + std::to_string(n)},
          {"payload", {{"n", n}, {"total", 12.5}}}};
}

json operacao_grande(std::uint64_t n) {
  json op = operacao(n);
  op["chave_idempotencia"] = "chave-" + std::to_string(n);
  return op;
}

TEST_F(DiscoCheio, ABacklogBeingSentWhileFourClientsFillTheFolderGoesOnOnceThereIsRoom) {
  testing::FakeCloud nuvem;
  // 5 ms a write: the worker's pass over the backlog outlasts the clients' fill.
  NuvemIdempotente idempotente(nuvem, 5ms);
  nuvem.go_offline();
  OpcoesPrograma opcoes;
  opcoes.cloud_url = nuvem.url();
  opcoes.intervalo_segundos = 5;
  programa_.emplace(casa_.caminho(), std::move(opcoes));
  pasta_ = programa_->pasta_dados();
  if (auto m = testing::montar_tmpfs_proprio(pasta_, TAMANHO_TMPFS_FILA); !m) {
    if (testing::montagem_obrigatoria()) FAIL() << "cannot mount the tmpfs: " << m.error();
    GTEST_SKIP() << "cannot mount the tmpfs: " << m.error();
  }
  montado_ = true;
  const auto enchimento = pasta_ / "enchimento";
  std::ofstream(enchimento) << std::string(ENCHIMENTO_FILA, 'e');
  ASSERT_TRUE(programa_->iniciar("fila")) << programa_->diagnostico();
  const auto cache = programa_->pedir("PUT", "/api/cache/menu", R"({"itens":3})");
  ASSERT_TRUE(cache && cache->estado == 200) << programa_->diagnostico();

  // The backlog, while the cloud is away.
  std::atomic<std::uint64_t> proximo{1};
  {
    std::vector<std::thread> clientes;
    for (int c = 0; c < CLIENTES; ++c) {
      clientes.emplace_back([&] {
        for (std::uint64_t n; (n = proximo++) <= PENDENTES;) enfileirar(n, operacao_pequena(n));
      });
    }
    for (auto& t : clientes) t.join();
  }
  ASSERT_EQ(por_estado(), (std::map<int, int>{{201, static_cast<int>(PENDENTES)}})) << onde_parou();

  // The cloud is back and the worker is in the middle of sending it: four clients fill the
  // folder meanwhile.
  nuvem.go_online();
  ASSERT_TRUE(teste::esperar_ate(60s, [&] { return !idempotente.aplicadas().empty(); }))
      << "the sync never started\n"
      << programa_->diagnostico();
  {
    std::vector<std::thread> clientes;
    for (int c = 0; c < CLIENTES; ++c) {
      clientes.emplace_back([&] {
        int recusas = 0;
        for (int i = 0; i < PEDIDOS_POR_CLIENTE && recusas < RECUSAS_POR_CLIENTE; ++i) {
          const std::uint64_t n = proximo++;
          if (enfileirar(n, operacao_grande(n)) != 201) ++recusas;
        }
      });
    }
    for (auto& t : clientes) t.join();
  }
  ASSERT_EQ(onde_parou(), "");
  // Whether the worker still had the backlog to send while the folder filled.
  std::printf("the cloud had %zu of the %llu pending operations when the folder was full\n",
              idempotente.aplicadas().size(), static_cast<unsigned long long>(PENDENTES));
  auto estados = por_estado();
  EXPECT_GT(estados[500], 0) << "the folder never filled";
  EXPECT_EQ(estados.size(), estados.count(201) + estados.count(500)) << "only 201 and 500 answers";

  // Full: every read route answers. A pass asked for now meets the full disk too.
  const auto rotas_de_leitura = [&](const std::string& quando) {
    for (const std::string alvo : {"/api/estado", "/api/fila?estado=pendente",
                                   "/api/historico?limite=50", "/api/ids", "/api/cache/menu"}) {
      const auto r = programa_->pedir("GET", alvo);
      if (!r) sem_resposta("GET " + alvo);
      EXPECT_TRUE(r && r->estado == 200)
          << alvo << " " << quando << ": " << (r ? r->corpo : onde_parou());
    }
  };
  rotas_de_leitura("while the folder is full");
  if (!programa_->pedir("POST", "/api/sincronizar")) sem_resposta("POST /api/sincronizar");
  rotas_de_leitura("while the folder is full, after a pass met it");
  ASSERT_EQ(onde_parou(), "");

  // Room again. With no client writing, the sync goes on by itself until the cloud has
  // everything answered 201.
  std::filesystem::remove(enchimento);
  std::set<std::string> a_enviar;
  {
    std::lock_guard lock(guarda_);
    for (const auto& [id, estado] : respostas_)
      if (estado == 201) a_enviar.insert(id);
  }
  std::map<std::string, std::string> chaves;  // id_local -> idempotency key
  for (std::uint64_t n = 1; n < proximo + 100; ++n)
    chaves[id_local(n)] = "chave-" + std::to_string(n);
  const auto em_falta = [&] {
    const auto aplicadas = idempotente.aplicadas();
    std::vector<std::string> falta;
    for (const auto& id : a_enviar)
      if (!aplicadas.contains(chaves[id])) falta.push_back(id);
    return falta;
  };
  EXPECT_TRUE(teste::esperar_ate(PRAZO_SINCRONIZACAO, [&] { return em_falta().empty(); }))
      << em_falta().size() << " operations answered 201 never reached the cloud\n"
      << programa_->diagnostico();
  rotas_de_leitura("once there is room");

  // Enqueues are taken, each answered within the client's limit, and sent.
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t n = proximo++;
    EXPECT_EQ(enfileirar(n, i % 2 ? operacao_pequena(n) : operacao_grande(n)), 201) << onde_parou();
    a_enviar.insert(id_local(n));
  }
  EXPECT_TRUE(teste::esperar_ate(PRAZO_SINCRONIZACAO, [&] { return em_falta().empty(); }))
      << em_falta().size() << " operations answered 201 never reached the cloud\n"
      << programa_->diagnostico();
  const auto sincronizar = programa_->pedir("POST", "/api/sincronizar");
  EXPECT_TRUE(sincronizar && sincronizar->estado == 200)
      << (sincronizar ? sincronizar->corpo : programa_->diagnostico());

  std::vector<std::string> enviadas_com_500;
  {
    const auto aplicadas = idempotente.aplicadas();
    std::lock_guard lock(guarda_);
    for (const auto& [id, estado] : respostas_)
      if (estado == 500 && aplicadas.contains(chaves[id])) enviadas_com_500.push_back(id);
  }
  EXPECT_EQ(enviadas_com_500, std::vector<std::string>{}) << "answered 500, sent to the cloud";
  EXPECT_EQ(idempotente.conflitos(), 0u);
  ASSERT_TRUE(programa_->vivo()) << programa_->diagnostico();

  // After a restart the store holds exactly what was answered 201.
  const auto guardadas = guardadas_apos_reinicio();
  std::vector<std::string> perdidas, guardadas_com_500;
  for (const auto& [id, estado] : respostas_) {
    if (estado == 201 && !guardadas.contains(id)) perdidas.push_back(id);
    if (estado == 500 && guardadas.contains(id)) guardadas_com_500.push_back(id);
  }
  EXPECT_EQ(perdidas, std::vector<std::string>{}) << "answered 201, not stored";
  EXPECT_EQ(guardadas_com_500, std::vector<std::string>{}) << "answered 500, stored";
}

TEST_F(DiscoCheio, AStartWithNoRoomForTheDataFileSaysSo) {
  programa_.emplace(casa_.caminho(), OpcoesPrograma{});
  pasta_ = programa_->pasta_dados();
  if (auto m = testing::montar_tmpfs_proprio(pasta_, TAMANHO_TMPFS); !m) {
    if (testing::montagem_obrigatoria()) FAIL() << "cannot mount the tmpfs: " << m.error();
    GTEST_SKIP() << "cannot mount the tmpfs: " << m.error();
  }
  montado_ = true;
  {
    // Every byte taken.
    std::ofstream enchimento(pasta_ / "enchimento");
    const std::string bloco(64 << 10, 'e');
    while (enchimento.write(bloco.data(), static_cast<std::streamsize>(bloco.size()))) {
      enchimento.flush();
    }
  }
  const teste::Processo p =
      teste::lancar(teste::ambiente_programa(casa_.caminho(), teste::porta_livre()), {},
                    casa_.caminho(), "sem-espaco");
  const auto codigo = teste::esperar_saida(p.pid, PRAZO_ARRANQUE);
  ASSERT_TRUE(codigo) << teste::onde_esta(p);
  EXPECT_EQ(*codigo, 101);
  const std::string erros = teste::ler_ficheiro(p.erros);
  EXPECT_TRUE(erros.starts_with("Failed to setup app: não foi possível abrir " +
                                (pasta_ / "pratovia.zorv").string() + ": "))
      << erros;
  EXPECT_NE(erros.find("No space left on device"), std::string::npos) << erros;
}

}  // namespace
}  // namespace pratovia::e2e
