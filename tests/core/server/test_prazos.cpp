// The connection time limits: a request head that stops halfway and a connection left idle
// are closed once their limit passes, while other clients are served; a body is read without a
// time limit. The limits are shortened here; the product's are in conexao.hpp.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/core/server/fixture.hpp"

namespace pratovia::testing {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

const std::string OPERACAO = R"({"tipo":"venda","rota":"/api/vendas"})";

PrazosConexao com_prazos(std::chrono::milliseconds cabecalho, std::chrono::milliseconds inativa) {
  return PrazosConexao{.cabecalho = cabecalho, .inativa = inativa};
}

TEST(Prazos, CabecalhoQueParaAMeioEFechadoEnquantoOutrosSaoServidos) {
  ServidorTeste s({}, com_prazos(500ms, 60s));
  const auto inicio = Relogio::now();
  Ligacao parada(s.porta());
  parada.enviar("GET /saude HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.porta()) +
                "\r\nAccept: appl");
  // Meanwhile others are answered, on new connections and on a kept one.
  Ligacao outra(s.porta());
  for (int i = 0; i < 3; ++i) {
    outra.enviar(montar_pedido("GET", "/saude", "", {}, s.porta()));
    EXPECT_EQ(outra.ler().estado, 200u);
    EXPECT_EQ(s.json("POST", "/api/enfileirar", OPERACAO).estado, 201u);
  }
  // Closed without an answer (the read waits up to the connection's 10 s receive limit).
  EXPECT_TRUE(parada.fechada());
  EXPECT_GE(Relogio::now() - inicio, 500ms);
  EXPECT_LT(Relogio::now() - inicio, 10s);
  EXPECT_EQ(s.pedir("GET", "/saude").estado, 200u);
}

TEST(Prazos, LigacaoParadaEntrePedidosOuSemPedidoEFechada) {
  ServidorTeste s({}, com_prazos(60s, 500ms));
  Ligacao mantida(s.porta());
  // The server's idle clock starts once its answer is written, which can be before this side
  // has read it; only the moment before the request was sent is surely earlier.
  const auto antes = Relogio::now();
  mantida.enviar(montar_pedido("GET", "/saude", "", {}, s.porta()));
  const auto r = mantida.ler();
  EXPECT_EQ(r.estado, 200u);
  EXPECT_FALSE(r.fechou);
  EXPECT_TRUE(mantida.fechada());
  EXPECT_GE(Relogio::now() - antes, 500ms);

  Ligacao muda(s.porta());
  EXPECT_TRUE(muda.fechada());
}

TEST(Prazos, CorpoLentoNaoTemPrazo) {
  ServidorTeste s({}, com_prazos(300ms, 300ms));
  Ligacao l(s.porta());
  const std::string pedido = montar_pedido("POST", "/api/enfileirar", OPERACAO, JSON, s.porta());
  const auto corpo = pedido.size() - OPERACAO.size();
  l.enviar(std::string_view(pedido).substr(0, corpo));
  // Each pause of the body is longer than both limits.
  for (std::size_t i = corpo; i < pedido.size(); i += 10) {
    std::this_thread::sleep_for(400ms);
    l.enviar(std::string_view(pedido).substr(i, 10));
  }
  const auto r = l.ler();
  EXPECT_EQ(r.estado, 201u) << r.corpo;
}

}  // namespace
}  // namespace pratovia::testing
