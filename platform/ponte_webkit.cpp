#include "platform/ponte_webkit.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

namespace pratovia::plataforma {
namespace {

// The bridge's own script world and the channel in it, which only the top frame's helper
// reaches; and the channel of the page's own world, which every frame of the page reaches.
// The scripts below name them as written here.
constexpr const char* MUNDO_PONTE = "pratovia-ponte";
constexpr const char* CANAL_TOPO = "pratovia_topo";
constexpr const char* CANAL_PAGINA = "pratovia";

struct Ligacao {
  std::string rotulo;
  TratadorPonte tratador;
  bool do_topo;  // the bridge world's channel: the call carries the top document's address
};

// Owns one pending reply; the first answer settles it.
struct Resposta {
  WebKitScriptMessageReply* resposta;
  JSCContext* contexto;
  std::atomic<bool> dada{false};
  Resposta(WebKitScriptMessageReply* r, JSCContext* c)
      : resposta(webkit_script_message_reply_ref(r)), contexto(JSC_CONTEXT(g_object_ref(c))) {}
  ~Resposta() {
    if (!dada.exchange(true)) webkit_script_message_reply_return_error_message(resposta, "");
    webkit_script_message_reply_unref(resposta);
    g_object_unref(contexto);
  }
  void dar(bool sucesso, const std::string& valor) {
    if (dada.exchange(true)) return;
    // The script parses {ok, valor} and settles or rejects the promise. It travels as text,
    // since the reply's own value transfer does not keep the order of an object's keys.
    std::string envelope =
        std::string("{\"ok\":") + (sucesso ? "true" : "false") + ",\"valor\":" + valor + "}";
    JSCValue* v = jsc_value_new_string(contexto, envelope.c_str());
    webkit_script_message_reply_return_value(resposta, v);
    g_object_unref(v);
  }
};

std::string para_json(JSCValue* v) {
  if (!v || jsc_value_is_undefined(v)) return "{}";
  char* texto = jsc_value_to_json(v, 0);
  std::string r = texto ? texto : "{}";
  g_free(texto);
  return r;
}

std::string texto_propriedade(JSCValue* objeto, const char* nome) {
  JSCValue* v = jsc_value_object_get_property(objeto, nome);
  std::string r;
  if (v && jsc_value_is_string(v)) {
    char* t = jsc_value_to_string(v);
    r = t;
    g_free(t);
  }
  if (v) g_object_unref(v);
  return r;
}

gboolean ao_mensagem(WebKitUserContentManager*, JSCValue* mensagem,
                     WebKitScriptMessageReply* resposta, gpointer dados) {
  auto* ligacao = static_cast<Ligacao*>(dados);
  ChamadaPonte chamada;
  chamada.rotulo_janela = ligacao->rotulo;
  chamada.nome = texto_propriedade(mensagem, "nome");
  JSCValue* args = jsc_value_object_get_property(mensagem, "args");
  chamada.argumentos_json = para_json(args);
  if (args) g_object_unref(args);
  // Only the top frame's helper posts in the bridge's world, with the address its document
  // has; the web view's own address may already be that of the next page. A post to the
  // page's channel may come from any of its frames and carries no origin to trust.
  if (ligacao->do_topo) chamada.url_pagina = texto_propriedade(mensagem, "url");
  auto pendente = std::make_shared<Resposta>(resposta, jsc_value_get_context(mensagem));
  ligacao->tratador(std::move(chamada), [pendente](bool sucesso, const std::string& valor) {
    pendente->dar(sucesso, valor);
  });
  return TRUE;
}

void largar_ligacao(gpointer dados, GClosure*) {
  delete static_cast<Ligacao*>(dados);
}

}  // namespace

// The page's half, in its own world: `window.pratovia.invoke` sends each call to the bridge's
// world as a "pratovia:pedido" event on the top window and settles on the "pratovia:resposta"
// event of the same id. Details are JSON text, so nothing of one world reaches the other.
const std::string& script_ponte() {
  static const std::string script = R"JS((() => {
  if (window.pratovia) return;
  const {parse, stringify} = JSON;
  const Evento = CustomEvent;
  const despachar = EventTarget.prototype.dispatchEvent;
  const pendentes = new Map();
  let proximo = 0;
  window.addEventListener("pratovia:resposta", (e) => {
    if (typeof e.detail !== "string") return;
    let id, r;
    try {
      const d = parse(e.detail);
      id = d.id;
      r = parse(d.envelope);
    } catch (_) { return; }
    const p = pendentes.get(id);
    if (!p) return;
    pendentes.delete(id);
    r.ok ? p.resolver(r.valor) : p.rejeitar(r.valor);
  });
  const invoke = (nome, args) => new Promise((resolver, rejeitar) => {
    const id = ++proximo;
    let detalhe;
    try {
      detalhe = stringify({id, nome: String(nome), args: args === undefined ? {} : args});
    } catch (e) {
      rejeitar(String(e));
      return;
    }
    pendentes.set(id, {resolver, rejeitar});
    despachar.call(window, new Evento("pratovia:pedido", {detail: detalhe}));
  });
  Object.defineProperty(window, "pratovia", {
    value: Object.freeze({invoke}), writable: false, configurable: false,
  });
})();)JS";
  return script;
}

// The bridge world's half, in the top frame only: takes the page's requests, posts them with
// the document's address to the channel that only this world sees, and hands each answer back
// as the program's envelope ({ok, valor} as text), which the page's half parses.
const std::string& script_mundo_ponte() {
  static const std::string script = R"JS((() => {
  const canal = window.webkit.messageHandlers.pratovia_topo;
  const responder = (id, envelope) => window.dispatchEvent(
      new CustomEvent("pratovia:resposta", {detail: JSON.stringify({id, envelope})}));
  window.addEventListener("pratovia:pedido", (e) => {
    if (typeof e.detail !== "string") return;
    let pedido;
    try { pedido = JSON.parse(e.detail); } catch (_) { return; }
    const id = pedido.id;
    canal.postMessage({nome: String(pedido.nome), args: pedido.args, url: location.href})
      .then((envelope) => responder(id, envelope),
            (erro) => responder(id, JSON.stringify({ok: false, valor: String(erro)})));
  });
})();)JS";
  return script;
}

namespace {

void ligar_canal(WebKitUserContentManager* gestor, const char* canal, const char* mundo,
                 Ligacao ligacao) {
  webkit_user_content_manager_register_script_message_handler_with_reply(gestor, canal, mundo);
  g_signal_connect_data(
      gestor, (std::string("script-message-with-reply-received::") + canal).c_str(),
      G_CALLBACK(ao_mensagem), new Ligacao(std::move(ligacao)), largar_ligacao, GConnectFlags{});
}

// A user script for the top frame, at the document's start: in the page's own world when
// `mundo` is null.
void juntar_script(WebKitUserContentManager* gestor, const std::string& fonte, const char* mundo) {
  constexpr auto quadros = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto quando = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      mundo ? webkit_user_script_new_for_world(fonte.c_str(), quadros, quando, mundo, nullptr,
                                               nullptr)
            : webkit_user_script_new(fonte.c_str(), quadros, quando, nullptr, nullptr);
  webkit_user_content_manager_add_script(gestor, script);
  webkit_user_script_unref(script);
}

}  // namespace

void ligar_ponte(WebKitWebView* vista, const std::string& rotulo, TratadorPonte tratador) {
  WebKitUserContentManager* gestor = webkit_web_view_get_user_content_manager(vista);
  juntar_script(gestor, script_mundo_ponte(), MUNDO_PONTE);
  juntar_script(gestor, script_ponte(), nullptr);
  ligar_canal(gestor, CANAL_TOPO, MUNDO_PONTE, Ligacao{rotulo, tratador, true});
  ligar_canal(gestor, CANAL_PAGINA, nullptr, Ligacao{rotulo, std::move(tratador), false});
}

}  // namespace pratovia::plataforma
