// The real program's tray seen from the session bus, as a tray host sees it: a private bus
// on which the test itself is the StatusNotifierWatcher and the notification server, the
// item's menu read over com.canonical.dbusmenu and its entries clicked there.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/desktop/xvfb/programa.hpp"
#include "tests/desktop/xvfb/sessao_dbus.hpp"

namespace pratovia::desktop::teste {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto PRAZO = 60s;

TEST(BandejaDbus, TheItemRegistersItsMenuReadsInOrderAndSyncAndQuitWorkOverDbus) {
  adotar_orfaos();
  PastaTemporaria casa;
  SessaoDbus sessao(casa.caminho());
  ASSERT_TRUE(sessao.pronta());

  auto ambiente = ambiente_programa(casa.caminho(), porta_livre());
  ambiente["DBUS_SESSION_BUS_ADDRESS"] = sessao.endereco();
  Processo p = lancar(ambiente, {}, casa.caminho(), "programa");

  ASSERT_TRUE(sessao.esperar_item(PRAZO)) << onde_esta(p);
  // The tooltip, once the item knows a host is there.
  EXPECT_TRUE(esperar_ate(10s, [&] { return sessao.propriedade_item("Title") == "Pratovia"; }));

  std::vector<EntradaMenu> menu;
  ASSERT_TRUE(esperar_ate(PRAZO, [&] {
    menu = sessao.menu().value_or(std::vector<EntradaMenu>{});
    return menu.size() == 9;
  })) << menu.size();

  struct Esperada {
    std::string tipo, rotulo;
    bool ativo;
  };
  const std::vector<Esperada> esperadas = {
      {"", "Abrir Pratovia", true},
      {"separator", "", true},
      {"", "A verificar a ligação…", false},
      {"", "Sincronizar agora", true},
      {"", "Histórico deste computador", true},
      {"separator", "", true},
      {"", "Iniciar com a sessão", true},
      {"separator", "", true},
      {"", "Sair do Pratovia", true},
  };
  for (std::size_t i = 0; i < esperadas.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].tipo, esperadas[i].tipo);
    if (esperadas[i].tipo.empty()) {
      EXPECT_EQ(menu[i].rotulo, esperadas[i].rotulo);
    }
    EXPECT_EQ(menu[i].ativo, esperadas[i].ativo);
  }
  EXPECT_EQ(menu[6].marca, "checkmark");
  EXPECT_EQ(menu[6].estado_marca, 0);

  // The cloud of the program's environment refuses connections: the pass is offline.
  ASSERT_TRUE(sessao.clicar(menu[3].id));
  const auto aviso = sessao.esperar_notificacao("Sem internet", PRAZO);
  ASSERT_TRUE(aviso) << ler_ficheiro(p.erros);
  EXPECT_EQ(aviso->corpo, "Ligue a internet para enviar o que está guardado.");

  // "Sair" may end the program before the menu's reply to the click has left it, so the call
  // can report no reply: the clean exit is what shows that the click arrived.
  (void)sessao.clicar(menu[8].id);
  EXPECT_EQ(esperar_saida(p.pid, PRAZO), 0) << ler_ficheiro(p.erros);
  EXPECT_EQ(sessao.notificacoes().size(), 1u);
  restantes_apos(2s);
}

}  // namespace
}  // namespace pratovia::desktop::teste
