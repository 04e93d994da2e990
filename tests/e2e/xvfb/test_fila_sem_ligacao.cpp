// The queue as a restaurant lives it: a day without the cloud, thousands of operations whose
// records refer to each other by local id, and the cloud's return; and sync passes asked for
// from everywhere at once while operations keep arriving.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/desktop/xvfb/sessao_dbus.hpp"
#include "tests/e2e/xvfb/nuvem_e2e.hpp"
#include "tests/e2e/xvfb/programa_e2e.hpp"

namespace pratovia::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCloud;
using testing::RecordedRequest;
namespace cloud_reply = testing::cloud_reply;
namespace teste = desktop::teste;

// Operations come in chains of this length: the first creates a record, each later one refers
// to the record of the one before it, in its route and in its payload. Seven does not divide
// the sync batch of 1000, so some chains cross from one pass to the next.
constexpr std::uint64_t ELO = 7;

json operacao_encadeada(std::uint64_t n) {
  json op = {{"tipo", "criar"},
             {"entidade", "pedido"},
             {"id_local", id_local(n)},
             {"chave_idempotencia", "chave-" + std::to_string(n)}};
  if ((n - 1) % ELO == 0) {
    op["rota"] = "/api/pedidos";
    op["payload"] = {{"n", n}};
  } else {
    op["rota"] = "api/pedidos/" + id_local(n - 1) + "/itens";  // the store adds the "/"
    op["payload"] = {{"n", n}, {"anterior", id_local(n - 1)}};
  }
  return op;
}

// The write of operation n as the cloud must see it: local ids replaced by the cloud ids that
// the cloud gave (c<id> for the operation with that id).
void verificar_escrita(const RecordedRequest& w, std::uint64_t n) {
  SCOPED_TRACE(n);
  EXPECT_EQ(w.method, "POST");
  EXPECT_EQ(w.header("Idempotency-Key"), "chave-" + std::to_string(n));
  EXPECT_EQ(w.header("X-Pratovia-Operation-Id"), std::to_string(n));
  const json corpo = json::parse(w.body, nullptr, false);
  if ((n - 1) % ELO == 0) {
    EXPECT_EQ(w.target, "/api/pedidos");
    EXPECT_EQ(corpo, (json{{"n", n}}));
  } else {
    EXPECT_EQ(w.target, "/api/pedidos/c" + std::to_string(n - 1) + "/itens");
    EXPECT_EQ(corpo, (json{{"n", n}, {"anterior", "c" + std::to_string(n - 1)}}));
  }
}

class FilaSemLigacao : public ::testing::Test {
 protected:
  void SetUp() override {
    teste::adotar_orfaos();
    ASSERT_TRUE(sessao_.pronta());
  }
  void TearDown() override {
    if (programa_) programa_->matar();
    teste::restantes_apos(0ms);
  }

  ProgramaE2E& iniciar(int intervalo) {
    OpcoesPrograma opcoes;
    opcoes.cloud_url = cloud_.url();
    opcoes.intervalo_segundos = intervalo;
    opcoes.barramento = sessao_.endereco();
    programa_.emplace(casa_.caminho(), std::move(opcoes));
    EXPECT_TRUE(programa_->iniciar()) << programa_->diagnostico();
    EXPECT_TRUE(sessao_.esperar_item(PRAZO_ARRANQUE)) << programa_->diagnostico();
    return *programa_;
  }

  PastaTemporaria casa_;
  teste::SessaoDbus sessao_{casa_.caminho()};
  FakeCloud cloud_;
  std::optional<ProgramaE2E> programa_;
};

TEST_F(FilaSemLigacao, AnOfflineDayReachesTheCloudOnceInOrderWithCloudIdsWhenItReturns) {
  std::uint64_t total = SOB_SANITIZER ? 1500 : 5000;
  if (const char* n = std::getenv("PRATOVIA_E2E_OPERACOES"); n && *n)
    total = std::strtoull(n, nullptr, 10);
  // An interval of at least the probe's 10 s validity: every cycle asks the cloud afresh, so
  // the first cycle after the return sees it.
  constexpr int INTERVALO = 10;
  NuvemIdempotente nuvem(cloud_);
  ProgramaE2E& p = iniciar(INTERVALO);
  ASSERT_FALSE(HasFatalFailure());

  // Online at first (the worker's first cycle asked the cloud); then the connection goes.
  ASSERT_TRUE(teste::esperar_ate(10s, [&] { return cloud_.probes() > 0; }));
  cloud_.go_offline();
  const auto offline =
      sessao_.esperar_notificacao("Sem internet", 3 * std::chrono::seconds(INTERVALO));
  ASSERT_TRUE(offline) << p.diagnostico();
  EXPECT_EQ(offline->corpo, "O Pratovia continua a trabalhar neste computador. Nada se perde.");
  EXPECT_TRUE(sessao_.esperar_linha_estado("Sem internet — a trabalhar no computador", 5s))
      << sessao_.linha_estado().value_or("?");

  const auto inicio_fila = std::chrono::steady_clock::now();
  for (std::uint64_t n = 1; n <= total; ++n) {
    const auto r = p.enfileirar(operacao_encadeada(n));
    ASSERT_TRUE(r && r->estado == 201) << n << " " << (r ? r->corpo : "no answer");
  }
  const auto fim_fila = std::chrono::steady_clock::now();
  std::printf("[ figure ] %llu enqueues in %.1f s\n", static_cast<unsigned long long>(total),
              std::chrono::duration<double>(fim_fila - inicio_fila).count());
  EXPECT_TRUE(cloud_.writes().empty());
  const auto resumo = p.estado();
  ASSERT_TRUE(resumo);
  EXPECT_EQ((*resumo)["pendentes"], total);
  EXPECT_EQ((*resumo)["online"], false);

  const auto regresso = std::chrono::steady_clock::now();
  cloud_.go_online();
  // One batch of 1000 per cycle, one interval apart (the pause runs from the end of a pass).
  // How long a pass takes depends on the machine and its load (about 30 s here, more than
  // twice that on two busy cores), but a pass sends all along: the wait fails only when no
  // write reaches the cloud for a whole interval and a minute (two under the sanitizers).
  const auto sem_progresso = std::chrono::seconds(INTERVALO) + (SOB_SANITIZER ? 120s : 60s);
  std::size_t chegadas = 0;
  auto ultimo_progresso = std::chrono::steady_clock::now();
  while (chegadas < total && std::chrono::steady_clock::now() - ultimo_progresso < sem_progresso) {
    // Each look copies every write so far: a few a second keep the test's own share of the
    // processor small.
    std::this_thread::sleep_for(250ms);
    const std::size_t agora = cloud_.writes().size();
    if (agora > chegadas) {
      chegadas = agora;
      ultimo_progresso = std::chrono::steady_clock::now();
    }
  }
  ASSERT_GE(chegadas, total) << "no write reached the cloud for "
                             << std::chrono::duration<double>(sem_progresso).count() << " s\n"
                             << p.diagnostico();
  const auto writes = cloud_.writes();
  ASSERT_EQ(writes.size(), total);  // each once
  for (std::uint64_t i = 0; i < total; ++i) verificar_escrita(writes[i], i + 1);
  EXPECT_EQ(nuvem.repeticoes(), 0u);

  // The first batch within one interval of the return; each later batch within one interval
  // (plus the pass's own time) of the one before.
  const auto espera = writes.front().received - regresso;
  EXPECT_LT(espera, std::chrono::seconds(INTERVALO) + 2s);
  std::chrono::steady_clock::duration maior_intervalo{};
  for (std::size_t i = 1; i < writes.size(); ++i)
    maior_intervalo = std::max(maior_intervalo, writes[i].received - writes[i - 1].received);
  EXPECT_LT(maior_intervalo, std::chrono::seconds(INTERVALO) + 3s);
  std::printf("[ figure ] first write %.1f s after the return, all %llu in %.1f s\n",
              std::chrono::duration<double>(espera).count(), static_cast<unsigned long long>(total),
              std::chrono::duration<double>(writes.back().received - regresso).count());

  const auto de_volta = sessao_.esperar_notificacao("Internet de volta", 10s);
  ASSERT_TRUE(de_volta);
  EXPECT_EQ(de_volta->corpo,
            "A enviar " + std::to_string(total) + " alterações guardadas neste computador…");
  const auto enviado =
      sessao_.esperar_notificacao("Tudo enviado", 2 * std::chrono::seconds(INTERVALO));
  ASSERT_TRUE(enviado) << p.diagnostico();
  const std::uint64_t ultima = total % 1000 == 0 ? 1000 : total % 1000;
  EXPECT_EQ(enviado->corpo, std::to_string(ultima) +
                                " alterações chegaram à cloud. As faturas feitas offline já "
                                "estão validadas.");
  EXPECT_LT(de_volta->quando, enviado->quando);
  EXPECT_TRUE(sessao_.esperar_linha_estado("Com internet — tudo enviado", 5s))
      << sessao_.linha_estado().value_or("?");
  std::vector<std::string> titulos;
  for (const auto& n : sessao_.notificacoes()) titulos.push_back(n.titulo);
  EXPECT_EQ(titulos,
            (std::vector<std::string>{"Sem internet", "Internet de volta", "Tudo enviado"}));

  const auto depois = p.estado();
  ASSERT_TRUE(depois);
  EXPECT_EQ((*depois)["pendentes"], 0);
  EXPECT_EQ((*depois)["erros"], 0);
  EXPECT_EQ((*depois)["sincronizadas"], total);
  EXPECT_TRUE(p.terminar()) << p.diagnostico();
  EXPECT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{});
}

// The results of the passes that ran (busy answers left out): the worker's from its log, the
// API's from its replies.
struct Passagem {
  std::uint64_t enviadas = 0, restantes = 0;
};

std::vector<Passagem> passagens_no_registo(const std::string& saida) {
  std::vector<Passagem> r;
  const std::string marca = "ciclo de sincronização concluído";
  for (auto i = saida.find(marca); i != std::string::npos; i = saida.find(marca, i + 1)) {
    const auto linha = saida.substr(i, saida.find('\n', i) - i);
    Passagem p;
    std::sscanf(linha.c_str() + linha.find("enviadas=") + 9, "%llu",
                reinterpret_cast<unsigned long long*>(&p.enviadas));
    std::sscanf(linha.c_str() + linha.find("restantes=") + 10, "%llu",
                reinterpret_cast<unsigned long long*>(&p.restantes));
    r.push_back(p);
  }
  return r;
}

TEST_F(FilaSemLigacao, OverlappingTriggersRunOnePassAndLateEnqueuesGoInTheNext) {
  constexpr int INTERVALO = 5;
  constexpr std::uint64_t PRIMEIRAS = 20, TARDIAS = 5;
  ProgramaE2E& p = iniciar(INTERVALO);
  ASSERT_FALSE(HasFatalFailure());
  const auto sincronizar = sessao_.esperar_entrada("Sincronizar agora", 10s);
  ASSERT_TRUE(sincronizar);
  // The worker's first cycle (empty queue) has asked the cloud.
  ASSERT_TRUE(teste::esperar_ate(10s, [&] { return cloud_.probes() > 0; }));

  // The first write is held at the cloud: the pass that sends it stays in the middle. The
  // hold stays below the client's 8 s limit per request.
  cloud_.push(cloud_reply::hold(cloud_reply::created("c1")));
  for (std::uint64_t n = 1; n <= PRIMEIRAS; ++n) {
    const auto r = p.enfileirar(operacao_encadeada(n));
    ASSERT_TRUE(r && r->estado == 201);
  }
  std::vector<json> respostas_api;
  std::mutex guarda;
  auto pedir_api = [&] {
    const auto r = p.pedir("POST", "/api/sincronizar");
    std::lock_guard lock(guarda);
    respostas_api.push_back(r ? json::parse(r->corpo, nullptr, false) : json());
  };
  // The API starts the pass (unless the worker's cycle came first); then everybody at once:
  // the API, the tray and, within its interval, the worker.
  std::thread api(pedir_api);
  ASSERT_TRUE(cloud_.wait_for_held(1, 2 * std::chrono::seconds(INTERVALO))) << p.diagnostico();
  NuvemIdempotente nuvem(cloud_);  // answers every later write

  // More triggers while the pass is held, through a whole worker interval.
  std::vector<std::thread> mais;
  for (int i = 0; i < 4; ++i) mais.emplace_back(pedir_api);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sessao_.clicar(*sincronizar));
  // Enqueues during the pass are answered at once.
  for (std::uint64_t n = PRIMEIRAS + 1; n <= PRIMEIRAS + TARDIAS; ++n) {
    const auto antes = std::chrono::steady_clock::now();
    const auto r = p.enfileirar(operacao_encadeada(n));
    ASSERT_TRUE(r && r->estado == 201);
    EXPECT_LT(std::chrono::steady_clock::now() - antes, 2s);
  }
  for (auto& t : mais) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(INTERVALO) + 500ms);
  const auto estado_meio = p.estado();
  ASSERT_TRUE(estado_meio);
  EXPECT_EQ((*estado_meio)["sincronizando"], true);
  EXPECT_EQ(cloud_.writes().size(), 1u);  // nothing else went while the first was held
  cloud_.release_held();

  api.join();
  ASSERT_TRUE(cloud_.wait_for_writes(PRIMEIRAS + TARDIAS, 4 * std::chrono::seconds(INTERVALO)))
      << cloud_.writes().size() << "\n"
      << p.diagnostico();
  std::this_thread::sleep_for(1s);
  const auto writes = cloud_.writes();
  ASSERT_EQ(writes.size(), PRIMEIRAS + TARDIAS);
  for (std::uint64_t i = 0; i < writes.size(); ++i) verificar_escrita(writes[i], i + 1);
  EXPECT_EQ(nuvem.repeticoes(), 0u);

  // One pass sent the first twenty and left the late five; a later pass sent those.
  std::vector<Passagem> passagens = passagens_no_registo(p.saida());
  std::size_t ocupadas = 0;
  {
    std::lock_guard lock(guarda);
    for (const auto& r : respostas_api) {
      ASSERT_TRUE(r.is_object()) << r;
      if (r["mensagem"] == "Sincronização já em curso.") {
        ++ocupadas;
        EXPECT_EQ(r["enviadas"], 0);
      } else {
        passagens.insert(passagens.begin(), Passagem{r["enviadas"].get<std::uint64_t>(),
                                                     r["restantes"].get<std::uint64_t>()});
      }
    }
  }
  EXPECT_GE(ocupadas, 4u);
  std::erase_if(passagens, [](const Passagem& x) { return x.enviadas == 0; });
  ASSERT_EQ(passagens.size(), 2u) << p.saida();
  std::sort(passagens.begin(), passagens.end(),
            [](const Passagem& a, const Passagem& b) { return a.enviadas > b.enviadas; });
  EXPECT_EQ(passagens[0].enviadas, PRIMEIRAS);
  EXPECT_EQ(passagens[0].restantes, TARDIAS);
  EXPECT_EQ(passagens[1].enviadas, TARDIAS);
  EXPECT_EQ(passagens[1].restantes, 0u);
  // Busy tray clicks say nothing; the worker's last pass tells that everything went.
  for (const auto& n : sessao_.notificacoes()) EXPECT_NE(n.titulo, "Tudo em dia");
  EXPECT_TRUE(sessao_.esperar_linha_estado("Com internet — tudo enviado", 10s))
      << sessao_.linha_estado().value_or("?");
  EXPECT_TRUE(p.terminar()) << p.diagnostico();
  EXPECT_EQ(p.sobreviventes(PRAZO_SOBREVIVENTES), std::vector<Sobrevivente>{});
}

}  // namespace
}  // namespace pratovia::e2e
