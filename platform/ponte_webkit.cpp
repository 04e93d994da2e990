#include "platform/ponte_webkit.hpp"

#include <webkit2/webkit2.h>

#include <atomic>

namespace pratovia::plataforma {
namespace {

constexpr const char* NOME_MENSAGEM = "pratovia";

struct Ligacao {
  WebKitWebView* vista;  // owns the content manager, so it outlives the handler
  std::string rotulo;
  TratadorPonte tratador;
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

gboolean ao_mensagem(WebKitUserContentManager*, JSCValue* mensagem,
                     WebKitScriptMessageReply* resposta, gpointer dados) {
  auto* ligacao = static_cast<Ligacao*>(dados);
  ChamadaPonte chamada;
  chamada.rotulo_janela = ligacao->rotulo;
  JSCValue* nome = jsc_value_object_get_property(mensagem, "nome");
  if (nome && jsc_value_is_string(nome)) {
    char* t = jsc_value_to_string(nome);
    chamada.nome = t;
    g_free(t);
  }
  if (nome) g_object_unref(nome);
  JSCValue* args = jsc_value_object_get_property(mensagem, "args");
  chamada.argumentos_json = para_json(args);
  if (args) g_object_unref(args);
  // Calls come from the top frame only, so the view's address is the calling page's.
  const char* uri = webkit_web_view_get_uri(ligacao->vista);
  chamada.url_pagina = uri ? uri : "";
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

const std::string& script_ponte() {
  static const std::string script = R"JS((() => {
  const canal = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.pratovia;
  if (!canal || window.pratovia) return;
  const invoke = (nome, args) =>
    canal.postMessage({nome: String(nome), args: args === undefined ? {} : args})
      .then((texto) => {
        const r = JSON.parse(texto);
        return r.ok ? r.valor : Promise.reject(r.valor);
      });
  Object.defineProperty(window, "pratovia", {
    value: Object.freeze({invoke}), writable: false, configurable: false,
  });
})();)JS";
  return script;
}

void ligar_ponte(WebKitWebView* vista, const std::string& rotulo, TratadorPonte tratador) {
  WebKitUserContentManager* gestor = webkit_web_view_get_user_content_manager(vista);
  WebKitUserScript* script =
      webkit_user_script_new(script_ponte().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(gestor, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(gestor, NOME_MENSAGEM,
                                                                         nullptr);
  auto* ligacao = new Ligacao{vista, rotulo, std::move(tratador)};
  g_signal_connect_data(
      gestor, (std::string("script-message-with-reply-received::") + NOME_MENSAGEM).c_str(),
      G_CALLBACK(ao_mensagem), ligacao, largar_ligacao, GConnectFlags{});
}

void PonteGravadora::chamar(const TratadorPonte& tratador, ChamadaPonte chamada) {
  auto estado = estado_;
  auto dada = std::make_shared<std::atomic<bool>>(false);
  tratador(std::move(chamada), [estado, dada](bool sucesso, const std::string& valor) {
    if (dada->exchange(true)) return;
    std::lock_guard lock(estado->guarda);
    estado->respostas.push_back((sucesso ? "ok:" : "erro:") + valor);
  });
}

std::vector<std::string> PonteGravadora::respostas() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->respostas;
}

}  // namespace pratovia::plataforma
