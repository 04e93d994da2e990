// Who may call which command through the web-view bridge.

#include "manifest/concessoes.hpp"
#include "manifest/padrao.hpp"

#include <gtest/gtest.h>

namespace pratovia::manifesto {
namespace {

AccessAuthority autoridade() {
  AccessAuthority a;
  a.plugin_tables = construir_mapa_plugins();
  a.grants = *construir_concessoes(a.plugin_tables);
  return a;
}

TEST(Permissao, TabelaDeOrigensEComandos) {
  const AccessAuthority a = autoridade();
  constexpr std::uint16_t PORTA = 4321;
  struct Caso {
    const char* comando;
    const char* janela;
    const char* url;
    std::optional<std::uint16_t> porta_dashboard;
    bool permitido;
  };
  const Caso casos[] = {
      // The program's own pages: what the shell serves under its scheme.
      {"desktop_estado", "principal", "pratovia://localhost/index.html", std::nullopt, true},
      {"plugin:window|title", "principal", "pratovia://localhost/index.html", PORTA, true},
      {"plugin:app|versao_shell", "principal", "PRATOVIA://LocalHost/x", PORTA, true},
      // The host form is served by whatever listens on port 80 here, not by the shell.
      {"desktop_porta", "principal", "http://pratovia.localhost/", PORTA, false},
      {"plugin:window|title", "principal", "http://pratovia.localhost/index.html", PORTA, false},
      {"outro_comando", "principal", "http://pratovia.localhost/", PORTA, false},
      // An ungranted plug-in command, or a granted one in another window.
      {"plugin:window|close", "principal", "pratovia://localhost/", PORTA, false},
      {"plugin:notification|notify", "principal", "pratovia://localhost/", PORTA, false},
      {"plugin:autostart|enable", "principal", "pratovia://localhost/", PORTA, false},
      {"plugin:window|title", "outra", "pratovia://localhost/", PORTA, false},
      // The running dashboard's exact origin: the desktop commands only.
      {"desktop_sincronizar", "principal", "http://localhost:4321/painel", PORTA, true},
      {"desktop_enfileirar", "principal", "http://127.0.0.1:4321/", PORTA, true},
      {"desktop_caminho_dados", "principal", "http://LOCALHOST:4321/", PORTA, true},
      {"desktop_porta_dashboard", "principal", "http://localhost:04321/", PORTA, true},
      {"plugin:window|title", "principal", "http://localhost:4321/", PORTA, false},
      {"desktop_estado", "principal", "https://localhost:4321/", PORTA, false},
      {"outro_comando", "principal", "http://localhost:4321/", PORTA, false},
      // From the program's own pages an unknown name passes on (to "Command {} not found").
      {"outro_comando", "principal", "pratovia://localhost/", PORTA, true},
      // Before the dashboard answers its port is unknown.
      {"desktop_estado", "principal", "http://localhost:4321/", std::nullopt, false},
      // Another port of the loopback, another site, other look-alikes.
      {"desktop_estado", "principal", "http://localhost:4317/", PORTA, false},
      {"desktop_estado", "principal", "http://localhost/", PORTA, false},
      {"desktop_estado", "principal", "https://exemplo.ao/", PORTA, false},
      {"desktop_estado", "principal", "http://localhost:4321@exemplo.ao/", PORTA, false},
      {"desktop_estado", "principal", "http://localhost.exemplo.ao:4321/", PORTA, false},
      {"desktop_estado", "principal", "http://pratovia.localhost.exemplo.ao/", PORTA, false},
      {"desktop_estado", "principal", "pratovia://outro/", PORTA, false},
      {"desktop_estado", "principal", "about:blank", PORTA, false},
      {"desktop_estado", "principal", "", PORTA, false},
      // Names match exactly.
      {"Desktop_estado", "principal", "http://localhost:4321/", PORTA, false},
      {"desktop_estado ", "principal", "http://localhost:4321/", PORTA, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(testing::Message() << c.comando << " " << c.janela << " " << c.url);
    auto r = verificar_permissao(a, PedidoComando{c.comando, c.janela, c.url, c.porta_dashboard});
    EXPECT_EQ(r.has_value(), c.permitido);
    if (!r) {
      EXPECT_EQ(r.error().mensagem, std::string("Command ") + c.comando + " not allowed by ACL");
    }
  }
}

TEST(Permissao, OrigemDeUrl) {
  struct Caso {
    const char* url;
    std::optional<std::string> origem;
  };
  for (const auto& [url, origem] : {
           Caso{"pratovia://localhost/index.html", "pratovia://localhost"},
           Caso{"HTTP://Pratovia.LocalHost/a?b#c", "http://pratovia.localhost"},
           Caso{"http://127.0.0.1:80/", "http://127.0.0.1"},
           Caso{"https://exemplo.ao:443/x", "https://exemplo.ao"},
           Caso{"http://localhost:4321/", "http://localhost:4321"},
           Caso{"http://utilizador:senha@localhost:4321/", "http://localhost:4321"},
           Caso{"http://localhost:/", "http://localhost"},
           Caso{"http://localhost:99999/", std::nullopt},
           Caso{"about:blank", std::nullopt},
           Caso{"data:text/html,<p>x</p>", std::nullopt},
           Caso{"file:///etc/passwd", std::nullopt},
           Caso{"/relativo", std::nullopt},
           Caso{"http://[::1]:4321/", "http://[::1]:4321"},
       }) {
    SCOPED_TRACE(url);
    EXPECT_EQ(origem_de_url(url), origem);
  }
}

TEST(Permissao, PadroesDeRotulo) {
  struct Caso {
    const char* padrao;
    const char* rotulo;
    bool corresponde;
  };
  for (auto [padrao, rotulo, esperado] : {
           Caso{"principal", "principal", true},
           Caso{"principal", "Principal", false},
           Caso{"principal", "principa", false},
           Caso{"principal", "principal-2", false},
           Caso{"*", "", true},
           Caso{"*", "qualquer", true},
           Caso{"jan*", "janela", true},
           Caso{"*ela", "janela", true},
           Caso{"j*n*a", "janela", true},
           Caso{"j*x", "janela", false},
           Caso{"?rincipal", "principal", true},
           Caso{"[pq]rincipal", "principal", true},
           Caso{"[!p]rincipal", "principal", false},
           Caso{"jan[a-f]la", "janela", true},
           Caso{"\\*", "*", true},
           Caso{"\\*", "x", false},
       }) {
    SCOPED_TRACE(testing::Message() << padrao << " ~ " << rotulo);
    auto p = compilar_padrao(padrao);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(corresponde(*p, rotulo), esperado);
  }
  for (const char* invalido : {"[abc", "[", "[z-a]", "fim\\"}) {
    SCOPED_TRACE(invalido);
    EXPECT_FALSE(compilar_padrao(invalido).has_value());
  }
}

}  // namespace
}  // namespace pratovia::manifesto
