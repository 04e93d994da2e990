// The program with its data folder on a small file system that four clients fill: it stays up,
// answers every enqueue truly (201 stored, 500 not), and takes enqueues again as soon as there
// is room, without a restart; after one, every operation answered 201 is there and none
// answered 500 is.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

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

  // One enqueue of operation n; its status (0: no answer) is recorded.
  int enfileirar(std::uint64_t n) {
    const auto r = programa_->enfileirar(operacao(n));
    const int estado = r ? r->estado : 0;
    std::lock_guard lock(guarda_);
    respostas_[id_local(n)] = estado;
    return estado;
  }

  PastaTemporaria casa_;
  std::optional<ProgramaE2E> programa_;
  std::filesystem::path pasta_;
  bool montado_ = false;
  std::mutex guarda_;
  std::map<std::string, int> respostas_;  // by id_local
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
  ASSERT_TRUE(programa_->terminar()) << programa_->diagnostico();
  ASSERT_TRUE(programa_->iniciar("depois")) << programa_->diagnostico();
  std::map<std::string, int> guardadas;
  std::optional<std::uint64_t> antes;
  for (;;) {
    const auto r =
        programa_->pedir("GET", "/api/historico?limite=500" +
                                    (antes ? "&antes=" + std::to_string(*antes) : std::string()));
    ASSERT_TRUE(r && r->estado == 200) << programa_->diagnostico();
    const json pagina = json::parse(r->corpo, nullptr, false);
    for (const auto& op : pagina["operacoes"]) ++guardadas[op["id_local"].get<std::string>()];
    if (pagina["proximo"].is_null()) break;
    antes = pagina["proximo"].get<std::uint64_t>();
  }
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
