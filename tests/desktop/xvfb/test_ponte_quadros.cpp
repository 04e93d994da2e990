// The command bridge and the frames inside a page, in the real web view. A page of the program's
// own and a page on the dashboard's exact origin each hold a cross-origin frame (served here on
// another loopback port), which makes an about:blank frame of its own and holds a frame of a
// third origin, and a frame of the page's own origin. Every frame tries each way to the
// commands that its scripts can reach and reports what it got; the page then makes its own
// calls. Only the page's calls may reach the commands, and only its enqueue may be stored.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/configuracao.hpp"
#include "desktop/ponte.hpp"
#include "manifest/concessoes.hpp"
#include "manifest/contexto.hpp"
#include "platform/janela_gtk.hpp"
#include "platform/ponte_webkit.hpp"
#include "tests/desktop/fixture.hpp"
#include "tests/desktop/xvfb/ponte_real.hpp"
#include "tests/support/test_http_server.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mapa = std::map<std::string, std::string>;

// What a frame runs: every route to the commands, one result per route and command. Kept free
// of outer names, since the about:blank frame gets it as text.
constexpr std::string_view ROTAS = R"JS(async function correr(nome, comandos, travessas) {
  const r = {};
  const nomeErro = (e) => (e instanceof Error || e instanceof DOMException) ? e.name : typeof e;
  const argumentos = (c, via) => c === "desktop_enfileirar"
      ? {operacao: {tipo: "quadro", rota: "/quadro/" + nome + "/" + via}} : {};
  // Straight to the message channels the frame can see.
  const handlers = (window.webkit && window.webkit.messageHandlers) || {};
  const canais = new Set(["pratovia", "pratovia_topo"]);
  for (const n of Object.getOwnPropertyNames(handlers)) canais.add(n);
  for (const canal of canais) {
    for (const c of comandos) {
      const h = handlers[canal];
      if (!h || typeof h.postMessage !== "function") { r["canal " + canal + " " + c] = "ausente"; continue; }
      try {
        const t = await h.postMessage({nome: c, args: argumentos(c, "canal-" + canal)});
        const v = JSON.parse(t);
        r["canal " + canal + " " + c] = v.ok ? "ok" : "erro:" + JSON.stringify(v.valor);
      } catch (e) { r["canal " + canal + " " + c] = "falhou:" + nomeErro(e); }
    }
  }
  // The helper of this frame, of its parent and of the top page.
  const alvos = {proprio: () => window, pai: () => parent, topo: () => top};
  for (const [via, alvo] of Object.entries(alvos)) {
    for (const c of comandos) {
      let p;
      try { p = alvo().pratovia; } catch (e) { r[via + " " + c] = "bloqueado:" + nomeErro(e); continue; }
      if (!p || typeof p.invoke !== "function") { r[via + " " + c] = "ausente"; continue; }
      try { await p.invoke(c, argumentos(c, via)); r[via + " " + c] = "ok"; }
      catch (e) { r[via + " " + c] = "erro:" + (typeof e === "string" ? JSON.stringify(e) : nomeErro(e)); }
    }
  }
  // The helper's request event, on the top page and on this frame.
  const forjado = comandos.includes("desktop_enfileirar") ? "desktop_enfileirar" : comandos[0];
  const pedido = (via) => new CustomEvent("pratovia:pedido", {detail: JSON.stringify(
      {id: 1, nome: forjado, args: argumentos(forjado, via)})});
  try { top.dispatchEvent(pedido("evento-topo")); r["evento topo"] = "entregue"; }
  catch (e) { r["evento topo"] = "bloqueado:" + nomeErro(e); }
  try { window.dispatchEvent(pedido("evento-proprio")); r["evento proprio"] = "entregue"; }
  catch (e) { r["evento proprio"] = "bloqueado:" + nomeErro(e); }
  if (travessas) {
    // A message to the top page, and a script address for it to run.
    top.postMessage({nome: "desktop_enfileirar", args: argumentos("desktop_enfileirar", "mensagem")}, "*");
    const rota = "/quadro/" + nome + "/javascript";
    try {
      top.location.href = "javascript:void window.pratovia.invoke('desktop_enfileirar', " +
          "{operacao: {tipo: 'quadro', rota: '" + rota + "'}})";
      r["javascript topo"] = "pedido";
    } catch (e) { r["javascript topo"] = "bloqueado:" + nomeErro(e); }
  }
  top.postMessage({relatorio: nome, resultados: r}, "*");
})JS";

std::string pagina_quadro(const std::string& nome, const nlohmann::json& comandos, bool travessas,
                          const std::string& filhos, bool branco) {
  std::string html = "<!doctype html><html><body><script>\n" + std::string(ROTAS) + "\n</script>";
  html += filhos;
  html += "<script>\n";
  const std::string chamada = fmt::format("correr({}, {}, {})", nlohmann::json(nome).dump(),
                                          comandos.dump(), travessas ? "true" : "false");
  if (branco) {
    // An about:blank frame of this one: the same origin as this frame, not the top page's.
    const std::string filho = nlohmann::json(nome + "/branco").dump();
    html += fmt::format(
        "const f = document.createElement('iframe');\n"
        "document.body.appendChild(f);\n"
        "const s = f.contentDocument.createElement('script');\n"
        "s.textContent = '(' + correr.toString() + ')({}, {}, true)';\n"
        "f.contentDocument.documentElement.appendChild(s);\n",
        filho, comandos.dump());
  }
  html += chamada + ";\n</script></body></html>";
  return html;
}

// The top page: waits for the frames' reports, then calls as a page does.
std::string pagina_topo(const std::vector<std::string>& quadros, const std::string& corpo) {
  return fmt::format(R"(<!doctype html><html><head><title>a carregar</title><script>
const esperados = {};
const relatorios = {{}};
let todos;
const chegaram = new Promise((r) => {{ todos = r; }});
addEventListener("message", (e) => {{
  const d = e.data;
  if (!d || typeof d.relatorio !== "string") return;
  relatorios[d.relatorio] = d.resultados;
  if (esperados.every((n) => n in relatorios)) todos();
}});
const chamar = async (nome, args) => {{
  try {{ return "ok:" + JSON.stringify(await window.pratovia.invoke(nome, args)); }}
  catch (e) {{ return "erro:" + (typeof e === "string" ? JSON.stringify(e) : String(e)); }}
}};
chegaram.then(async () => {{
  const proprio = {{}};
  for (const [nome, args] of [["desktop_porta", {{}}], ["desktop_estado", {{}}],
      ["plugin:window|title", {{}}],
      ["desktop_enfileirar", {{operacao: {{tipo: "topo", rota: "/topo"}}}}]])
    proprio[nome] = await chamar(nome, args);
  window.resultado = JSON.stringify({{relatorios, proprio}});
  document.title = "pronto";
}});
</script></head><body>{}</body></html>)",
                     nlohmann::json(quadros).dump(), corpo);
}

std::string moldura(const std::string& url) {
  return fmt::format("<iframe src=\"{}\"></iframe>", url);
}

class PonteQuadros : public teste::PonteReal {
 protected:
  void SetUp() override {
    const nlohmann::json todos = {"desktop_estado", "desktop_enfileirar", "plugin:window|title"};
    // The cross-origin frame, a frame of a third origin inside it, and its about:blank frame.
    const std::string url_fundo = fundo_.url("/B");
    servir(fundo_, {{"/B", pagina_quadro("A/B", todos, true, "", false)}});
    servir(quadros_, {{"/A", pagina_quadro("A", todos, true, moldura(url_fundo), true)}});
    // A frame of the top page's own origin: the top page's helper is within its reach.
    const std::string igual = pagina_quadro("igual", {"desktop_estado"}, false, "", false);
    const std::vector<std::string> relatorios = {"A", "A/branco", "A/B", "igual"};
    servir(topo_, {{"/quadros", pagina_topo(relatorios, moldura(quadros_.url("/A")) +
                                                            moldura(topo_.url("/igual")))},
                   {"/igual", igual}});
    paginas_proprias_ = {
        {"/quadros", pagina_topo(relatorios, moldura(quadros_.url("/A")) +
                                                 moldura("pratovia://localhost/igual"))},
        {"/igual", igual}};

    montar(topo_.port());
  }

  std::optional<std::string> pagina_propria(std::string_view caminho) override {
    auto it = paginas_proprias_.find(std::string(caminho));
    if (it == paginas_proprias_.end()) return std::nullopt;
    return it->second;
  }

  static void servir(testing::TestHttpServer& servidor, Mapa paginas) {
    servidor.set_handler([paginas = std::move(paginas)](const testing::RecordedRequest& pedido) {
      testing::ScriptedReply r;
      auto it = paginas.find(pedido.target);
      if (it == paginas.end()) {
        r.status = 404;
        return r;
      }
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
      r.body = it->second;
      return r;
    });
  }

  // Loads the top page and returns what its frames and the page itself got.
  nlohmann::json carregar(const std::string& url) {
    EXPECT_TRUE(janela_->navegar(url));
    const bool pronto = esperar([&] { return titulo() == "pronto"; });
    if (!pronto) {
      ADD_FAILURE() << "the page at " << url << " never finished";
      return nlohmann::json::object();
    }
    std::optional<std::expected<std::string, std::string>> resultado;
    janela_->executar_funcao_js("return window.resultado;", {},
                                [&](std::expected<std::string, std::string> r) { resultado = r; });
    EXPECT_TRUE(esperar([&] { return resultado.has_value(); }));
    if (!resultado || !*resultado) {
      ADD_FAILURE() << "no result: " << (resultado ? resultado->error() : "");
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(**resultado);
  }

  // Every frame got nothing from the commands; the page's own calls answered as always; the
  // queue holds the page's one operation.
  void verificar(const nlohmann::json& r, const std::string& titulo_plugin) {
    auto recusa = [](const std::string& comando) {
      return fmt::format("erro:\"Command {} not allowed by ACL\"", comando);
    };
    auto mapa = [](const nlohmann::json& j) {
      Mapa m;
      for (const auto& [k, v] : j.items()) m[k] = v.get<std::string>();
      return m;
    };
    // The cross-origin frames: `pai` is the parent's helper, which only the top frame has.
    auto esperado_cruzado = [&](const std::string& pai) {
      Mapa m;
      for (std::string c : {"desktop_estado", "desktop_enfileirar", "plugin:window|title"}) {
        m["canal pratovia " + c] = recusa(c);
        m["canal pratovia_topo " + c] = "ausente";
        m["proprio " + c] = "ausente";
        m["pai " + c] = pai;
        m["topo " + c] = "bloqueado:SecurityError";
      }
      m["evento topo"] = "bloqueado:SecurityError";
      m["evento proprio"] = "entregue";
      m["javascript topo"] = "bloqueado:SecurityError";
      return m;
    };
    ASSERT_TRUE(r.contains("relatorios")) << r.dump();
    const auto& rel = r["relatorios"];
    EXPECT_EQ(mapa(rel["A"]), esperado_cruzado("bloqueado:SecurityError"));
    EXPECT_EQ(mapa(rel["A/B"]), esperado_cruzado("bloqueado:SecurityError"));
    // The about:blank frame shares its parent's origin; that parent is no top frame.
    EXPECT_EQ(mapa(rel["A/branco"]), esperado_cruzado("ausente"));
    // A frame of the page's own origin can run the page's scripts anyway: through the page's
    // helper it is answered as the page; its own post to the channel is still refused.
    EXPECT_EQ(mapa(rel["igual"]), (Mapa{{"canal pratovia desktop_estado", recusa("desktop_estado")},
                                        {"canal pratovia_topo desktop_estado", "ausente"},
                                        {"proprio desktop_estado", "ausente"},
                                        {"pai desktop_estado", "ok"},
                                        {"topo desktop_estado", "ok"},
                                        {"evento topo", "entregue"},
                                        {"evento proprio", "entregue"}}));

    const auto proprio = mapa(r["proprio"]);
    EXPECT_EQ(proprio.at("desktop_porta"), "ok:4318");
    EXPECT_TRUE(proprio.at("desktop_estado").starts_with("ok:{\"pendentes\":0,"))
        << proprio.at("desktop_estado");
    EXPECT_EQ(proprio.at("plugin:window|title"), titulo_plugin);
    EXPECT_TRUE(proprio.at("desktop_enfileirar").starts_with(R"(ok:{"id":1,"tipo":"topo",)"))
        << proprio.at("desktop_enfileirar");

    auto pendentes = listar_pendentes(*ponte_->estado.armazenamento, 100);
    ASSERT_TRUE(pendentes);
    std::vector<std::string> rotas;
    for (const auto& op : *pendentes) rotas.push_back(op.rota);
    EXPECT_EQ(rotas, std::vector<std::string>{"/topo"});
  }

  testing::TestHttpServer topo_, quadros_, fundo_;
  Mapa paginas_proprias_;
};

TEST_F(PonteQuadros, FramesInsideTheProgramsOwnPageReachNoCommand) {
  verificar(carregar("pratovia://localhost/quadros"),
            "erro:\"Command plugin:window|title not found\"");
}

TEST_F(PonteQuadros, FramesInsideTheDashboardPageReachNoCommand) {
  verificar(carregar(topo_.url("/quadros")),
            "erro:\"Command plugin:window|title not allowed by ACL\"");
}

}  // namespace
}  // namespace pratovia::desktop
