// An operation is judged only by what the cloud itself answered to its own request: not by
// bytes that waited on a pooled connection before it went out, not by another server a
// redirect points at; and a reply past the size bound is read from the part that is kept.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/sincronizacao/ids_locais.hpp"
#include "core/sincronizacao/passagem.hpp"
#include "tests/core/sync/fixture.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/servidor_cru.hpp"

namespace pratovia::testing {
namespace {

using namespace std::chrono_literals;

std::vector<log::Registo> avisos_que_comecam_por(const log::Captura& captura,
                                                 std::string_view inicio) {
  std::vector<log::Registo> v;
  for (auto& r : captura.registos())
    if (r.nivel == log::Nivel::aviso && r.mensagem.starts_with(inicio)) v.push_back(r);
  return v;
}

// ---- bytes that were there before the request ----

struct CasoEmRepouso {
  const char* nome;
  std::string bytes;  // written by the cloud on the idle pooled connection
  bool fecha;         // then the cloud ends the connection
};

void PrintTo(const CasoEmRepouso& c, std::ostream* os) {
  *os << c.nome;
}

class BytesAntesDoPedido : public SyncTest, public ::testing::WithParamInterface<CasoEmRepouso> {
 public:
  ServidorCru par;

  // The state over the raw peer, with a probe answer that stays fresh: the pass goes straight
  // to its writes, on the connection the last one left in the pool.
  void SetUp() override {
    Configuracao c;
    c.cloud_url = par.url();
    c.pasta_dados = pasta.caminho() / "dados";
    OpcoesEstado o;
    o.relogio = relogio.relogio();
    o.relogio_monotonico = [] { return std::chrono::steady_clock::time_point(1h); };
    auto e = criar_estado(std::move(c), std::move(o));
    ASSERT_TRUE(e.has_value()) << e.error().mensagem;
    estado_.emplace(std::move(*e));
  }
};

TEST_P(BytesAntesDoPedido, AOperacaoSeguinteEJulgadaPelaRespostaDoServidorAElaPropria) {
  const auto& c = GetParam();
  par.responder([](const RecordedRequest& p) {
    if (p.target == "/") return resposta_crua(200, "ok");
    if (p.target == "/primeira") return resposta_crua(201, R"({"_id":"c-primeira"})");
    return resposta_crua(500, R"({"message":"falha do próprio servidor"})");
  });
  const Operacao primeira = enfileirar("/primeira", {{"n", 1}});
  ASSERT_EQ(passar_ou_falhar().enviadas, 1u);
  ASSERT_EQ(ler(primeira.id).estado, "sincronizado");
  const std::size_t ligacao = par.pedidos().back().connection;

  // Written while nothing is asked, and already in the client's socket before the next
  // operation is even queued.
  ASSERT_TRUE(par.escrever_sem_pedido(ligacao, c.bytes, c.fecha));
  const std::string L = id_local('7');
  const Operacao segunda = enfileirar("/segunda", {{"n", 2}}, L);
  const auto r = passar_ou_falhar();

  const Operacao depois = ler(segunda.id);
  EXPECT_EQ(depois.estado, "erro");
  EXPECT_EQ(depois.ultimo_erro, "HTTP 500: falha do próprio servidor");
  EXPECT_EQ(r.enviadas, 0u);
  EXPECT_EQ(r.falhadas, 1u);
  EXPECT_TRUE(ler_ids_locais(a()).value().empty());
  // The server got the operation once, on a new connection.
  std::vector<RecordedRequest> dela;
  for (const auto& p : par.pedidos())
    if (p.header("X-Pratovia-Operation-Id") == std::to_string(segunda.id)) dela.push_back(p);
  ASSERT_EQ(dela.size(), 1u);
  EXPECT_NE(dela[0].connection, ligacao);
  EXPECT_TRUE(par.esperar_fecho(ligacao, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Casos, BytesAntesDoPedido,
    ::testing::Values(CasoEmRepouso{"um 201 que ninguém pediu",
                                    resposta_crua(201, R"({"_id":"FORJADO"})"), false},
                      CasoEmRepouso{"um 400 de tempo de espera e o fecho",
                                    resposta_crua(400, R"({"message":"idle timeout"})",
                                                  "Connection: close\r\n"),
                                    true}));

// ---- redirects of a write to another origin ----

TEST_F(SyncTest, UmaEscritaRedirecionadaParaOutraOrigemFicaComErroENadaLaChega) {
  criar({.token_sincronizacao = "tok-sync"});
  TestHttpServer portal;  // another port of the same host: another origin
  portal.set_handler([](const RecordedRequest& p) {
    if (p.target == "/login") return cloud_reply::html(200, 500);
    return cloud_reply::created("c-do-portal");
  });
  struct Caso {
    unsigned estado;
    std::string destino;
    Operacao op;
  };
  std::vector<Caso> casos = {{302, portal.url("/login"), {}}, {307, portal.url("/api/x"), {}}};
  for (auto& c : casos) {
    NovaOperacao n;
    n.tipo = "teste";
    n.metodo = "POST";
    n.rota = fmt::format("/r/{}", c.estado);
    n.payload = nlohmann::json{{"estado", c.estado}};
    n.id_local = id_local(c.estado == 302 ? '2' : '3');
    c.op = enfileirar(n);
  }
  bool redireciona = true;
  nuvem.set_responder([&](const RecordedRequest& p) -> std::optional<ScriptedReply> {
    if (!redireciona) return cloud_reply::created("c" + p.target.substr(3));
    for (const auto& c : casos)
      if (p.target == fmt::format("/r/{}", c.estado))
        return cloud_reply::redirect(c.estado, c.destino);
    return std::nullopt;
  });
  log::Captura captura;

  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 0u);
  EXPECT_EQ(r.falhadas, 2u);
  for (const auto& c : casos) {
    SCOPED_TRACE(c.estado);
    const Operacao op = ler(c.op.id);
    const std::string erro = fmt::format("HTTP {} para outro endereço: {}", c.estado, c.destino);
    EXPECT_EQ(op.estado, "erro");
    EXPECT_EQ(op.tentativas, 1u);
    EXPECT_EQ(op.ultimo_erro, erro);
    bool registado = false;
    for (const auto& aviso : avisos_que_comecam_por(captura, "falha ao sincronizar: "))
      if (aviso.mensagem == "falha ao sincronizar: " + erro &&
          *log::campo(aviso, "id") == log::ValorCampo(c.op.id) && aviso.alvo == ALVO_SINCRONIZACAO)
        registado = true;
    EXPECT_TRUE(registado);
  }
  EXPECT_TRUE(ler_ids_locais(a()).value().empty());
  EXPECT_EQ(portal.connections_accepted(), 0u);

  // Once the cloud answers itself, the same operations go again with their own keys.
  redireciona = false;
  relogio.avancar(2s);
  const auto depois = passar_ou_falhar();
  EXPECT_EQ(depois.enviadas, 2u);
  for (const auto& c : casos) EXPECT_EQ(ler(c.op.id).estado, "sincronizado");
  const auto escritas = nuvem.writes();
  ASSERT_EQ(escritas.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(escritas[i].header("Idempotency-Key"), escritas[i + 2].header("Idempotency-Key"));
  EXPECT_EQ(portal.requests().size(), 0u);
}

// ---- a reply past the bound ----

TEST_F(SyncTest, Um201DeCincoMiBComOIdAFrenteDaOIdAoFilho) {
  const std::string L = id_local('5');
  const Operacao pai = enfileirar("/clientes", {{"nome", "Ana"}}, L);
  const Operacao filho = enfileirar("/pedidos", {{"cliente", L}});
  const std::string corpo =
      R"({"_id":"c-grande","dados":")" + std::string(5 * 1024 * 1024, 'a') + R"("})";
  nuvem.push({cloud_reply::status(201, corpo), cloud_reply::created("c-pedido")});
  log::Captura captura;

  const auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 2u);
  EXPECT_EQ(ler(pai.id).estado, "sincronizado");
  EXPECT_EQ(ler(filho.id).estado, "sincronizado");
  EXPECT_EQ(ler_ids_locais(a()).value(), (MapaIdsLocais{{L, "c-grande"}}));
  const auto escritas = nuvem.writes();
  ASSERT_EQ(escritas.size(), 2u);
  EXPECT_EQ(escritas[1].body, R"({"cliente":"c-grande"})");

  const auto cortes = avisos_que_comecam_por(captura, "resposta cortada");
  ASSERT_EQ(cortes.size(), 1u);
  EXPECT_EQ(cortes[0].mensagem, "resposta cortada: só os primeiros 4 MiB foram lidos");
  EXPECT_EQ(cortes[0].alvo, ALVO_SINCRONIZACAO);
  ASSERT_NE(log::campo(cortes[0], "id"), nullptr);
  EXPECT_EQ(*log::campo(cortes[0], "id"), log::ValorCampo(pai.id));
  EXPECT_TRUE(avisos_que_comecam_por(captura, "resposta sem _id").empty());
}

TEST_F(SyncTest, UmFilhoCujoPaiTeveOIdDepoisDoCorteERecusadoDizendoQueOPaiChegou) {
  const std::string L = id_local('6');
  const Operacao pai = enfileirar("/clientes", {{"nome", "Ana"}}, L);
  const Operacao filho = enfileirar("/pedidos", {{"cliente", L}});
  const std::string corpo =
      R"({"dados":")" + std::string(5 * 1024 * 1024, 'a') + R"(","_id":"c-tarde"})";
  nuvem.push(cloud_reply::status(201, corpo));
  log::Captura captura;

  auto r = passar_ou_falhar();
  EXPECT_EQ(r.enviadas, 1u);
  EXPECT_EQ(ler(pai.id).estado, "sincronizado");
  EXPECT_EQ(ler(filho.id).estado, "pendente");
  EXPECT_TRUE(ler_ids_locais(a()).value().empty());
  EXPECT_EQ(avisos_que_comecam_por(captura, "resposta sem _id").size(), 1u);

  // The parent is done and its id is not known: the child cannot be sent, and says why.
  r = passar_ou_falhar();
  EXPECT_EQ(r.falhadas, 1u);
  EXPECT_EQ(nuvem.writes().size(), 1u);
  const Operacao f = ler(filho.id);
  EXPECT_EQ(f.estado, "recusada");
  EXPECT_EQ(f.ultimo_erro, fmt::format("Depende de um registo que chegou à cloud (operação {}), "
                                       "mas cujo id vinha depois dos primeiros 4 MiB da "
                                       "resposta, os únicos lidos ({}).",
                                       pai.id, L));
}

}  // namespace
}  // namespace pratovia::testing
