// The local server answers only the account that runs it: another account of the computer
// reaching 127.0.0.1 gets 403 on every kind of route, and nothing it sends takes effect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/armazenamento/armazenamento.hpp"
#include "core/servidor/utilizador_proprio.hpp"
#include "platform/dono_ligacao.hpp"
#include "tests/core/exterior/rotas_fixture.hpp"
#include "tests/core/server/portas.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/outra_conta.hpp"

namespace pratovia {
namespace {

namespace fs = std::filesystem;
using plataforma::DonoSocket;
using testing::JSON;
using testing::montar_pedido;
using testing::RotasExterior;

TEST(DecisaoPar, ServesOnlyAFoundSocketOfTheSameAccount) {
  struct Caso {
    const char* nome;
    std::optional<DonoSocket> dono;
    DecisaoPar esperada;
  };
  const uid_t proprio = 1000;
  const Caso casos[] = {
      {"same uid", DonoSocket{1000, 4711}, DecisaoPar::servir},
      {"another uid", DonoSocket{1001, 4711}, DecisaoPar::outra_conta},
      {"root, not us", DonoSocket{0, 4711}, DecisaoPar::outra_conta},
      {"not found", std::nullopt, DecisaoPar::desconhecido},
      {"inode 0 (closed at once, shown as root)", DonoSocket{0, 0}, DecisaoPar::desconhecido},
      {"inode 0 with our uid", DonoSocket{1000, 0}, DecisaoPar::desconhecido},
  };
  for (const auto& c : casos) EXPECT_EQ(decidir_par(c.dono, proprio), c.esperada) << c.nome;
  EXPECT_EQ(decidir_par(DonoSocket{0, 1}, 0), DecisaoPar::servir);
}

struct Rota {
  std::string metodo, alvo, corpo;
  unsigned sucesso;  // the status our own account gets
};

class OutraConta : public RotasExterior {
 protected:
  std::vector<Operacao> todas() {
    return listar_historico(s.armazenamento(), std::nullopt, 1000).value();
  }
  std::string pedido(const Rota& r) {
    const bool json = r.alvo != "/api/pdf/abrir?nome=intruso";
    return montar_pedido(r.metodo, r.alvo, r.corpo, json ? JSON : testing::Cabecalhos{}, s.porta());
  }
};

const std::vector<Rota> ROTAS = {
    {"GET", "/api/fila", "", 200},
    {"POST", "/api/enfileirar", R"({"tipo":"venda","rota":"/api/vendas","token":"intruso"})", 201},
    {"POST", "/api/token", R"({"token":"intruso"})", 200},
    {"POST", "/api/pdf/abrir?nome=intruso", "%PDF-1.7 intruso", 200},
};

TEST_F(OutraConta, EveryKindOfRouteIsRefusedToAnotherAccountAndNothingTakesEffect) {
  ASSERT_EQ(s.json("POST", "/api/enfileirar",
                   R"({"tipo":"venda","rota":"/api/vendas","token":"segredo","payload":{"p":1}})")
                .estado,
            201u);
  log::Captura captura;
  for (const auto& rota : ROTAS) {
    SCOPED_TRACE(rota.metodo + " " + rota.alvo);
    auto r = testing::pedir_como_outra_conta(s.porta(), pedido(rota));
    if (!r) PRATOVIA_SEM_OUTRA_CONTA(r.error());
    EXPECT_EQ(r->estado, 403u) << r->bytes;
    EXPECT_EQ(r->corpo, nlohmann::json({{"message", MENSAGEM_OUTRA_CONTA}}).dump());
    EXPECT_EQ(r->bytes.find("segredo"), std::string::npos);
    EXPECT_EQ(r->bytes.find("/api/vendas"), std::string::npos);
  }
  // The queue, its token and the invoices folder as they were; no viewer opened.
  const auto ops = todas();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].token, "segredo");
  EXPECT_FALSE(fs::exists(casa.faturas() / "intruso.pdf"));
  EXPECT_TRUE(gravador->chamadas().empty());
  // One warning for the account, not one per request.
  const auto avisos = captura.com_mensagem("ligação de outra conta deste computador recusada");
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].nivel, log::Nivel::aviso);
  EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "uid")), "65534");

  // The same requests from our own account are served.
  for (const auto& rota : ROTAS) {
    auto r = s.pedir(rota.metodo, rota.alvo, rota.corpo,
                     rota.alvo.starts_with("/api/pdf") ? testing::Cabecalhos{} : JSON);
    EXPECT_EQ(r.estado, rota.sucesso) << rota.alvo << " " << r.corpo;
  }
  EXPECT_EQ(todas().size(), 2u);
  EXPECT_TRUE(fs::exists(casa.faturas() / "intruso.pdf"));
  EXPECT_EQ(gravador->chamadas().size(), 1u);
}

// The kernel's answer for the peer of an accepted connection, over IPv4, IPv6 and an IPv6
// client reaching an IPv4 listener through a v4-mapped address.
TEST(DonoDoPar, NamesTheAccountAtTheOtherEndOfEachKindOfConnection) {
  struct Caso {
    const char* nome;
    int familia_escuta;
    int familia_cliente;
  };
  const Caso casos[] = {
      {"IPv4", AF_INET, AF_INET}, {"IPv6", AF_INET6, AF_INET6}, {"v4-mapped", AF_INET, AF_INET6}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const int escuta = ::socket(c.familia_escuta, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(escuta, 0);
    sockaddr_storage a{};
    socklen_t t = 0;
    if (c.familia_escuta == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      t = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      t = sizeof v6;
    }
    ASSERT_EQ(::bind(escuta, reinterpret_cast<sockaddr*>(&a), t), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(escuta, 4), 0);
    ASSERT_EQ(::getsockname(escuta, reinterpret_cast<sockaddr*>(&a), &t), 0);
    const std::uint16_t porta = ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);

    // The client's address in its own family.
    sockaddr_storage destino{};
    socklen_t t_destino = 0;
    if (c.familia_cliente == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(destino);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = htons(porta);
      t_destino = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(destino);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(porta);
      if (c.familia_escuta == AF_INET)
        ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr), 1);
      else
        v6.sin6_addr = in6addr_loopback;
      t_destino = sizeof v6;
    }

    // Ours: found with our uid and a real inode.
    const int cliente = ::socket(c.familia_cliente, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(cliente, reinterpret_cast<sockaddr*>(&destino), t_destino), 0);
    int aceite = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(aceite, 0);
    auto dono = plataforma::dono_do_par(aceite);
    ASSERT_TRUE(dono.has_value()) << dono.error().message();
    ASSERT_TRUE(dono->has_value());
    EXPECT_EQ((*dono)->uid, ::geteuid());
    EXPECT_NE((*dono)->inode, 0u);
    ::close(aceite);
    ::close(cliente);

    // Another account's: found with its uid while it is connected. The child tells when it
    // is, and waits for us to have looked.
    auto filho = testing::reter_como_outra_conta([&] {
      const int s = ::socket(c.familia_cliente, SOCK_STREAM, 0);
      return s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&destino), t_destino) == 0;
    });
    if (!filho) {
      ::close(escuta);
      PRATOVIA_SEM_OUTRA_CONTA(filho.error());
    }
    const bool ligou = filho->esperar_pronto();
    if (ligou) {
      aceite = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(aceite, 0);
      auto alheio = plataforma::dono_do_par(aceite);
      EXPECT_TRUE(alheio.has_value() && alheio->has_value());
      if (alheio && *alheio) {
        EXPECT_EQ((*alheio)->uid, testing::UID_NOBODY);
        EXPECT_NE((*alheio)->inode, 0u);
      }
      ::close(aceite);
    }
    auto saida = filho->largar();
    if (!saida) PRATOVIA_SEM_OUTRA_CONTA(saida.error());
    EXPECT_TRUE(ligou);
    EXPECT_EQ(*saida, 0);
    ::close(escuta);
  }
}

// A port of the server's range that another account holds is skipped with a warning naming
// it: a dashboard opened in a browser at that port would reach that account.
TEST(PortaDeOutraConta, ASkippedPortHeldByAnotherAccountIsNamedInAWarning) {
  auto bloco = testing::bloco_livre();
  ASSERT_TRUE(bloco);
  const std::uint16_t base = bloco->first;
  // The next port stays held by our own account; the rest are free again.
  auto propria = std::move(bloco->second[1]);
  bloco->second.clear();
  auto filho = testing::reter_como_outra_conta([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(base);
    return s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::listen(s, 1) == 0;
  });
  if (!filho) PRATOVIA_SEM_OUTRA_CONTA(filho.error());
  const bool escuta = filho->esperar_pronto();
  std::optional<std::uint16_t> porta;
  log::Captura captura;
  if (escuta) {
    testing::ServidorTeste::Opcoes opcoes;
    opcoes.porta = base;
    testing::ServidorTeste s(opcoes);
    porta = s.porta();
  }
  auto saida = filho->largar();
  if (!saida) PRATOVIA_SEM_OUTRA_CONTA(saida.error());
  ASSERT_TRUE(escuta) << "the other account could not listen";
  EXPECT_EQ(porta, base + 2);
  const std::string texto = fmt::format(
      "a porta {} foi saltada: outra conta deste computador ocupa-a (um painel aberto no "
      "navegador nessa porta chegaria a essa conta)",
      base);
  auto avisos = captura.com_mensagem(texto);
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].nivel, log::Nivel::aviso);
  EXPECT_EQ(log::texto_valor(*log::campo(avisos[0], "uid")), "65534");
  // The port our own account holds is skipped as before, without that warning.
  EXPECT_TRUE(captura
                  .com_mensagem(fmt::format(
                      "a porta {} foi saltada: outra conta deste computador ocupa-a (um painel "
                      "aberto no navegador nessa porta chegaria a essa conta)",
                      base + 1))
                  .empty());
}

}  // namespace
}  // namespace pratovia
