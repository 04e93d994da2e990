// Starting the server: the port search over the ten candidates, its failure text, the log
// record, the bound port in the state and in GET /saude, and stopping the listener.

#include <gtest/gtest.h>

#include "tests/core/server/fixture.hpp"
#include "tests/core/server/portas.hpp"
#include "tests/support/captura_log.hpp"

namespace pratovia::testing {
namespace {

// Each test but one settles which ports are held, builds a ServidorTeste that has not started, and
// calls iniciar() itself, so that a failed start can be inspected as well as a good one. The ports
// come from the helpers in portas.hpp, which hold them through sockets: destroying a socket frees
// its port, keeping it alive blocks the search. A successful start is then checked in the returned
// handle and in the server's state, and mostly by a request to /saude before parar().
ServidorTeste::Opcoes sem_arranque(std::uint16_t porta) {
  return ServidorTeste::Opcoes{.porta = porta, .cloud_url = {}, .iniciar = false};
}

// The whole body is compared as text, so the order of the keys and the version count too: port
// 20000 must give {"estado":"ok","porta":20000,"servico":"pratovia-local","versao":"0.5.0"}.
std::string saude_esperada(std::uint16_t porta) {
  return R"({"estado":"ok","porta":)" + std::to_string(porta) +
         R"(,"servico":"pratovia-local","versao":"0.5.0"})";
}

TEST(Arranque, PortaLivreFicaNoEstadoNoRegistoENaSaude) {
  // bloco_livre() also needs binds on ::1 to go through; on a computer without an IPv6 loopback it
  // returns nothing and the test fails here.
  auto bloco = bloco_livre();
  ASSERT_TRUE(bloco);
  const std::uint16_t base = bloco->first;
  // Closes the ten sockets so that the server can bind the base; the number was copied out first.
  bloco->second.clear();

  log::Captura captura;
  ServidorTeste s(sem_arranque(base));
  auto r = s.iniciar();
  ASSERT_TRUE(r.has_value()) << r.error().mensagem;
  EXPECT_EQ(r->porta, base);
  EXPECT_EQ(ler_porta_escuta(s.estado()), base);

  const auto registos = captura.com_mensagem("servidor local do Pratovia à escuta");
  ASSERT_EQ(registos.size(), 1u);
  EXPECT_EQ(registos[0].nivel, log::Nivel::info);
  EXPECT_EQ(registos[0].alvo, "pratovia_core::servidor");
  ASSERT_EQ(registos[0].campos.size(), 1u);
  EXPECT_EQ(registos[0].campos[0], log::Campo("porta", static_cast<std::uint64_t>(base)));

  Ligacao l(r->porta);
  l.enviar(montar_pedido("GET", "/saude", "", {}, r->porta));
  auto resposta = l.ler();
  EXPECT_EQ(resposta.estado, 200u);
  EXPECT_EQ(resposta.cabecalho("content-type"), "application/json");
  EXPECT_EQ(resposta.corpo, saude_esperada(base));
  r->parar();
}

TEST(Arranque, BaseOcupadaVaiParaAPortaSeguinte) {
  auto bloco = bloco_livre();
  ASSERT_TRUE(bloco);
  const std::uint16_t base = bloco->first;
  // The nine erased elements close their sockets as they are destroyed, while element 0 lives to
  // the end of the test and keeps the base blocked.
  bloco->second.erase(bloco->second.begin() + 1, bloco->second.end());  // only the base stays taken

  ServidorTeste s(sem_arranque(base));
  auto r = s.iniciar();
  ASSERT_TRUE(r.has_value()) << r.error().mensagem;
  EXPECT_EQ(r->porta, base + 1);
  EXPECT_EQ(ler_porta_escuta(s.estado()), base + 1);
  Ligacao l(r->porta);
  l.enviar(montar_pedido("GET", "/saude", "", {}, r->porta));
  EXPECT_EQ(l.ler().corpo, saude_esperada(base + 1));
  r->parar();
}

// A port counts as free only when it is free on 127.0.0.1 and on ::1, whichever address or
// wildcard holds it; the server then holds the [::1] twin itself.
TEST(Arranque, PortaTomadaNumDosEnderecosDeLoopbackContaComoTomada) {
  for (const auto& c : CASOS_TOMADA) {
    SCOPED_TRACE(c.nome);
    const bool tomada_conta = c.tomada != Tomada::nenhuma;
    auto bloco = bloco_livre();
    ASSERT_TRUE(bloco);
    const std::uint16_t base = bloco->first;
    bloco->second.clear();
    auto ocupada = ocupar_como(c.tomada, base);
    // Stops a case whose holder could not bind, which would otherwise look like a server that
    // ignores that kind of holder.
    ASSERT_EQ(ocupada.has_value(), c.tomada != Tomada::nenhuma);

    ServidorTeste s(sem_arranque(base));
    auto r = s.iniciar();
    ASSERT_TRUE(r.has_value()) << r.error().mensagem;
    // With base 20000, the first five cases expect 20001 and the last expects 20000.
    const std::uint16_t esperada = tomada_conta ? base + 1 : base;
    EXPECT_EQ(r->porta, esperada);
    EXPECT_EQ(ler_porta_escuta(s.estado()), esperada);
    // Asked before parar(), while the server still runs and holds the twin.
    EXPECT_TRUE(gemea_tomada(r->porta));
    r->parar();
  }
}

TEST(Arranque, DezPortasOcupadasDaOTextoComOIntervalo) {
  auto bloco = bloco_livre();
  ASSERT_TRUE(bloco);
  const std::uint16_t base = bloco->first;

  log::Captura captura;
  ServidorTeste s(sem_arranque(base));
  auto r = s.iniciar();
  ASSERT_FALSE(r.has_value());
  // The block is left whole here, so all ten candidates fail: base 20000 gives the range
  // 20000–20009, joined by an en dash.
  EXPECT_EQ(r.error().mensagem, "não foi possível abrir o servidor local nas portas " +
                                    std::to_string(base) + "\u2013" + std::to_string(base + 9) +
                                    ": Address already in use");
  EXPECT_FALSE(ler_porta_escuta(s.estado()).has_value());
  EXPECT_TRUE(captura.com_mensagem("servidor local do Pratovia à escuta").empty());
}

TEST(Arranque, BasePertoDoFimTentaSoAsPortasAte65535) {
  struct Caso {
    std::uint16_t base;
    const char* intervalo;
  };
  for (const Caso& c : {Caso{65530, "65530\u201365535"}, Caso{65535, "65535\u201365535"}}) {
    // Takes every port from the base to the last: 65536 - 65530 = 6 sockets, then 65536 - 65535 =
    // 1. A search that wrapped past 65535 would reach port 0, where a bind picks any free port,
    // and the start would succeed.
    auto bloco = ocupar_bloco(c.base, 65536 - c.base);
    if (!bloco) GTEST_SKIP() << "ports from " << c.base << " are in use on this machine";
    ServidorTeste s(sem_arranque(c.base));
    auto r = s.iniciar();
    ASSERT_FALSE(r.has_value()) << c.base;
    EXPECT_EQ(r.error().mensagem,
              std::string("não foi possível abrir o servidor local nas portas ") + c.intervalo +
                  ": Address already in use");
  }
}

TEST(Arranque, BaseZeroGuardaAPortaQueOSistemaEscolheu) {
  ServidorTeste s;
  // This server is already listening when built; its port is known only after the bind, so
  // everything below compares with porta().
  ASSERT_NE(s.porta(), 0);
  EXPECT_TRUE(gemea_tomada(s.porta()));
  EXPECT_EQ(ler_porta_escuta(s.estado()), s.porta());
  EXPECT_EQ(s.pedir("GET", "/saude").corpo, saude_esperada(s.porta()));
}

TEST(Arranque, PararFechaAEscutaEDeixaTerminarALigacaoAberta) {
  ServidorTeste s(sem_arranque(0));
  auto r = s.iniciar();
  ASSERT_TRUE(r.has_value());
  Ligacao aberta(r->porta);
  aberta.enviar(montar_pedido("GET", "/saude", "", {}, r->porta));
  // Reading a full answer first proves that the server has accepted this connection, not just left
  // it in the listen queue, before the listener goes.
  EXPECT_EQ(aberta.ler().estado, 200u);

  r->parar();
  // The listener closes on the server's own thread; new connections are soon refused.
  bool recusada = false;
  // Up to 200 tries with 10 ms between them, about 2 s; only a refusal ends the wait early, and
  // each try uses a new socket.
  for (int i = 0; i < 200 && !recusada; ++i) {
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), r->porta), ec);
    recusada = ec == asio::error::connection_refused;
    if (!recusada) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(recusada);
  // Sent on the same connection as before: its keep-alive must outlast the listener.
  aberta.enviar(montar_pedido("GET", "/saude", "", {}, r->porta));
  EXPECT_EQ(aberta.ler().estado, 200u);
}

}  // namespace
}  // namespace pratovia::testing
