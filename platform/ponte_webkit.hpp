#pragma once

// The web view's command bridge: a user script (top frame only) gives pages
//
//   const valor = await window.pratovia.invoke("desktop_porta", {});
//
// and each call reaches the program as one ChamadaPonte with a reply, which settles the page's
// promise (or rejects it with the value). Replies are given on the main thread.
//
// The channel that carries the calls lives in a script world of the bridge's own, where only
// the top frame's helper runs: no script of a page or of its frames can post to it. The
// helper passes the page's calls over with DOM events on the top window, which a frame of
// another origin cannot dispatch there. A frame that posts to the page's own channel
// (window.webkit.messageHandlers.pratovia) is answered too, as a caller of unknown origin.

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace pratovia::plataforma {

struct ChamadaPonte {
  std::string nome;
  std::string argumentos_json;  // "{}" when the page sent none
  // The address of the top frame's document as the helper read it when the call was made;
  // empty for a call of unknown origin (any frame's post to the page's channel).
  std::string url_pagina;
  std::string rotulo_janela;
};

// Settles the call: `sucesso` with the JSON value, or rejects it with the JSON value. Main
// thread only; the first answer counts.
using ResponderPonte = std::function<void(bool sucesso, const std::string& valor_json)>;
using TratadorPonte = std::function<void(ChamadaPonte chamada, ResponderPonte responder)>;

// The helper's two halves, as installed: the page's `window.pratovia`, and the bridge's
// world's side that posts its calls.
const std::string& script_ponte();
const std::string& script_mundo_ponte();

// Installs the helper's two scripts (top frame only) and the two channels on the web view's
// content manager, both handing their calls to `tratador`. Main thread, before the first page
// loads.
void ligar_ponte(WebKitWebView* vista, const std::string& rotulo, TratadorPonte tratador);

}  // namespace pratovia::plataforma
