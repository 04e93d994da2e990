/*
 * Keeps the process-wide printing services behind one mutex, handing out copies and letting a
 * scoped object swap them and put them back; also builds the handlers' JSON replies.
 */
#include "core/impressao/servicos.hpp"

#include <mutex>

#include "core/json/escritor.hpp"

namespace pratovia {

namespace {

std::mutex guarda;

// Built on first use. Call it with `guarda` held, as the reference is to the shared object.
ServicosImpressao& atuais() {
  static ServicosImpressao s{plataforma::sistema_impressao_cups(),
                             plataforma::renderizador_poppler()};
  return s;
}

}  // namespace

ServicosImpressao servicos_impressao() {
  // The copy's shared pointers keep the services alive after a swap.
  std::lock_guard bloqueio(guarda);
  return atuais();
}

SubstituirServicosImpressao::SubstituirServicosImpressao(ServicosImpressao novos) {
  std::lock_guard bloqueio(guarda);
  antigos_ = std::exchange(atuais(), std::move(novos));
}

// Nested substitutions must end in reverse order, or an older set comes back.
SubstituirServicosImpressao::~SubstituirServicosImpressao() {
  std::lock_guard bloqueio(guarda);
  atuais() = std::move(antigos_);
}

RespostaImpressao resposta_json(unsigned estado, std::string corpo) {
  return {estado, "application/json", std::move(corpo)};
}

RespostaImpressao resposta_mensagem(unsigned estado, std::string_view texto) {
  return resposta_json(estado, json::EscritorObjeto().texto("message", texto).terminar());
}

}  // namespace pratovia
