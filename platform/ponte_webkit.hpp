#pragma once

// The web view's command bridge: a user script (top frame only) gives pages
//
//   const valor = await window.pratovia.invoke("desktop_porta", {});
//
// and each call reaches the program as one ChamadaPonte with a reply, which settles the page's
// promise (or rejects it with the value). Replies are given on the main thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace pratovia::plataforma {

struct ChamadaPonte {
  std::string nome;
  std::string argumentos_json;  // "{}" when the page sent none
  std::string url_pagina;       // the web view's address when the call arrived
  std::string rotulo_janela;
};

// Settles the call: `sucesso` with the JSON value, or rejects it with the JSON value. Main
// thread only; the first answer counts.
using ResponderPonte = std::function<void(bool sucesso, const std::string& valor_json)>;
using TratadorPonte = std::function<void(ChamadaPonte chamada, ResponderPonte responder)>;

// The page-side script, as installed.
const std::string& script_ponte();

// Installs the script and the message handler on the web view's content manager. Main
// thread, before the first page loads.
void ligar_ponte(WebKitWebView* vista, const std::string& rotulo, TratadorPonte tratador);

// A stand-in for tests of the program's side: keeps the calls and their answers.
class PonteGravadora {
 public:
  // Delivers a call to `tratador` as the web view would.
  void chamar(const TratadorPonte& tratador, ChamadaPonte chamada);
  // "ok:<json>" or "erro:<json>" for each answered call, in the order of the answers.
  std::vector<std::string> respostas() const;

 private:
  struct Estado {
    std::mutex guarda;
    std::vector<std::string> respostas;
  };
  std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
};

}  // namespace pratovia::plataforma
