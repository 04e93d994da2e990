// The command bridge in the real web view: the test package's /ponte page calls commands
// through window.pratovia.invoke and writes the answers into its title.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "core/estado/configuracao.hpp"
#include "desktop/painel.hpp"
#include "desktop/ponte.hpp"
#include "manifest/contexto.hpp"
#include "platform/janela_gtk.hpp"
#include "platform/ponte_webkit.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/desktop/xvfb/ponte_real.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test asks the bridge for commands by loading a page and compares the text that comes back.
// SetUp picks a port, starts the package's server on it as a child process and passes the port to
// montar. chamar then puts a call number and the command names in a query string, navigates the
// window and polls the title until it carries that number. The tests vary the origin of the
// calling page, because the same command name is answered or refused differently by origin.
const fs::path PACOTE = fs::path(TEST_SOURCE_DIR) / ".." / ".." / "support" / "dashboard";

// The same calls as the test package's /ponte page, served as one of the program's own.
constexpr std::string_view PAGINA_PROPRIA = R"(<!doctype html><html><head><title>a chamar</title>
</head><body><script>
const q = new URLSearchParams(location.search);
const nomes = (q.get("c") || "").split(",");
(async () => {
  const saidas = [];
  for (const n of nomes) {
    try { saidas.push("ok:" + JSON.stringify(await window.pratovia.invoke(n, {}))); }
    catch (e) { saidas.push("erro:" + JSON.stringify(e)); }
  }
  document.title = (q.get("n") || "") + "#" + saidas.join("|");
})();
</script></body></html>)";

// Does not return before esperar_dashboard has given its verdict on the port, within 20 s, so a
// caller can navigate straight after. The caller owns the process and has to end it, as TearDown
// does.
std::unique_ptr<plataforma::Processo> servidor(std::uint16_t porta) {
  plataforma::DescricaoProcesso d;
  d.programa = PACOTE / "runtime" / "node";
  d.argumentos = {(PACOTE / "server" / "server.js").string()};
  d.pasta_trabalho = PACOTE / "server";
  d.ambiente = {
      {"PORT", std::to_string(porta)}, {"HOSTNAME", "127.0.0.1"}, {"DASHBOARD_TESTE_MODO", "ja"}};
  auto filho = plataforma::iniciador_processos()->iniciar(d);
  EXPECT_TRUE(filho) << filho.error();
  EXPECT_TRUE(esperar_dashboard(porta, OpcoesLancador{.espera = 20s}));
  return std::move(*filho);
}

std::string codificar(std::string_view s) {
  std::string r;
  // Taken as unsigned so that a byte above 127 is in range for isalnum and prints as two hex
  // digits. A space becomes %20, so " desktop_porta" reaches the page with its leading space.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == ',') {
      r += static_cast<char>(c);
    } else {
      r += fmt::format("%{:02X}", c);
    }
  }
  return r;
}

class PonteWebkit : public teste::PonteReal {
 protected:
  void SetUp() override {
    porta_ = escolher_porta_dashboard(0).value().porta;
    dashboard_ = servidor(porta_);
    // Pages on this port are the ones the bridge admits as the dashboard.
    montar(porta_);
  }

  void TearDown() override {
    // outro_ is null except in the test that starts a second server.
    for (auto* p : {dashboard_.get(), outro_.get()}) {
      if (p) {
        p->terminar();
        p->esperar();
      }
    }
    PonteReal::TearDown();
  }

  // The program's own pages: every path of its scheme is the calling page.
  std::optional<std::string> pagina_propria(std::string_view) override {
    return std::string(PAGINA_PROPRIA);
  }

  // Loads /ponte from `origem` calling `comandos` with `argumentos`; the page's title after.
  std::string chamar(const std::string& origem, const std::string& comandos,
                     const std::string& argumentos = "") {
    // The number tells this call's title from the one the previous page left. The first call waits
    // for "1#", so the title "1#ok:4318" gives "ok:4318"; the # keeps "1" from matching "10#".
    const std::string marca = std::to_string(++chamadas_) + "#";
    std::string url =
        origem + "/ponte?n=" + std::to_string(chamadas_) + "&c=" + codificar(comandos);
    // Only the dashboard's page can use these: PAGINA_PROPRIA passes {} to every command.
    if (!argumentos.empty()) url += "&a=" + codificar(argumentos);
    EXPECT_TRUE(janela_->navegar(url));
    std::string visto;
    // Each poll stores the title, so after 30 s without an answer the last one seen goes into the
    // returned text.
    if (esperar([&] { return (visto = titulo()).starts_with(marca); }, 30s))
      return visto.substr(marca.size());
    return "(no answer) " + visto;
  }

  std::string dashboard() const { return fmt::format("http://localhost:{}", porta_); }

  std::uint16_t porta_ = 0;
  int chamadas_ = 0;
  std::unique_ptr<plataforma::Processo> dashboard_, outro_;
};

TEST_F(PonteWebkit, DashboardPagesCallTheCommands) {
  // Names outside the six are refused here: only the program's own pages may call them.
  EXPECT_EQ(chamar(dashboard(), "desktop_porta,desktop_porta_dashboard,desktop_nada,Desktop_porta"),
            fmt::format("ok:4318|ok:{}|erro:\"Command desktop_nada not allowed by ACL\"|"
                        "erro:\"Command Desktop_porta not allowed by ACL\"",
                        porta_));
  const auto caminho = chamar(fmt::format("http://127.0.0.1:{}", porta_), "desktop_caminho_dados");
  EXPECT_EQ(caminho, "ok:\"" + (amb_.pasta_dados() / "pratovia.zorv").string() + "\"");
  const auto estado = chamar(dashboard(), "desktop_estado");
  EXPECT_TRUE(estado.starts_with("ok:{\"pendentes\":0,")) << estado;
  EXPECT_NE(estado.find("\"online\":false"), std::string::npos) << estado;
  // Being offline is an answer, not an error: the call resolves with zero counts.
  const auto sinc = chamar(dashboard(), "desktop_sincronizar");
  EXPECT_TRUE(
      sinc.starts_with("ok:{\"online\":false,\"enviadas\":0,\"falhadas\":0,"
                       "\"restantes\":0,\"mensagem\":"))
      << sinc;
}

TEST_F(PonteWebkit, OwnPagesReachTheDispatcherWhichNamesUnknownCommands) {
  // A leading space is not trimmed (the page title shows the two spaces as one).
  EXPECT_EQ(
      chamar("pratovia://localhost", "desktop_porta,desktop_nada,Desktop_porta, desktop_porta"),
      "ok:4318|erro:\"Command desktop_nada not found\"|"
      "erro:\"Command Desktop_porta not found\"|erro:\"Command desktop_porta not found\"");
  EXPECT_EQ(chamar("pratovia://localhost", "desktop_porta_dashboard"),
            fmt::format("ok:{}", porta_));
}

TEST_F(PonteWebkit, EnqueueThroughTheBridge) {
  const std::string p = "erro:\"invalid args `operacao` for command `desktop_enfileirar`: ";
  const std::pair<std::string, std::string> casos[] = {
      {R"({})", p + "command desktop_enfileirar missing required key operacao\""},
      {R"({"operacao":{"rota":"/a"}})", p + "missing field `tipo`\""},
      {R"({"operacao":{"tipo":"t","rota":"/a","entidade":5}})",
       p + "invalid type: integer `5`, expected a string\""},
      {R"({"operacao":["t",null,"put"]})",
       p + "invalid length 3, expected struct NovaOperacao with 9 elements\""},
  };
  for (const auto& [argumentos, esperado] : casos) {
    EXPECT_EQ(chamar(dashboard(), "desktop_enfileirar", argumentos), esperado) << argumentos;
  }
  // The id 1 shows that the four refused calls above used up no id. The fields left out come back
  // filled in, and the route "x" gains its leading slash.
  const auto ok =
      chamar(dashboard(), "desktop_enfileirar", R"({"operacao":{"tipo":"t","rota":"x"}})");
  EXPECT_TRUE(ok.starts_with(R"(ok:{"id":1,"tipo":"t","entidade":null,"metodo":"POST",)"
                             R"("rota":"/x","payload":null,)"))
      << ok;
}

TEST_F(PonteWebkit, AnotherOriginIsRefused) {
  // This origin differs from the dashboard's by port alone, and that is enough for refusal. Known
  // and unknown names get the same wording.
  const auto outra = escolher_porta_dashboard(0).value().porta;
  outro_ = servidor(outra);
  EXPECT_EQ(chamar(fmt::format("http://localhost:{}", outra), "desktop_porta,desktop_nada"),
            "erro:\"Command desktop_porta not allowed by ACL\"|"
            "erro:\"Command desktop_nada not allowed by ACL\"");
}

}  // namespace
}  // namespace pratovia::desktop
