/*
 * Builds the API's replies as HTTP/1.1 messages (the 11). JSON replies, errors included, all end
 * in resposta_json, while plain text has its own builder. prepare_payload derives the length
 * header from the body, so it has to run after the body is set.
 */
#include "core/servidor/respostas.hpp"

#include <utility>

#include "core/execucao/pool.hpp"
#include "core/json/escritor.hpp"

namespace pratovia {

Resposta resposta_vazia(http::status estado) {
  Resposta r{estado, 11};
  r.prepare_payload();
  return r;
}

Resposta resposta_json(http::status estado, std::string corpo) {
  Resposta r{estado, 11};
  r.set(http::field::content_type, TIPO_JSON);
  r.body() = std::move(corpo);
  r.prepare_payload();
  return r;
}

Resposta resposta_valor(http::status estado, const nlohmann::json& valor) {
  return resposta_json(estado, json::valor_compacto(valor));
}

Resposta resposta_mensagem(http::status estado, std::string_view texto) {
  return resposta_json(estado, json::EscritorObjeto().texto("message", texto).terminar());
}

Resposta resposta_texto(http::status estado, std::string texto) {
  Resposta r{estado, 11};
  r.set(http::field::content_type, TIPO_TEXTO);
  r.body() = std::move(texto);
  r.prepare_payload();
  return r;
}

// Works on its own copy, so clearing the token leaves the caller's record as it was.
std::string operacao_para_resposta(Operacao operacao) {
  operacao.token.reset();
  return operacao_em_json(std::move(operacao));
}

nlohmann::json operacoes_para_resposta(std::vector<Operacao> operacoes) {
  // Made an array explicitly: a default json value is null, and an empty queue would then be
  // written as null instead of [].
  nlohmann::json lista = nlohmann::json::array();
  for (Operacao& o : operacoes) {
    // Must come before the conversion, which would otherwise carry the token into the reply.
    o.token.reset();
    lista.push_back(operacao_para_valor(o));
  }
  return lista;
}

Resposta erro_interno(Erro erro) {
  return resposta_mensagem(http::status::internal_server_error, erro.mensagem);
}

Resposta erro_tarefa(const FalhaTarefa& falha) {
  return resposta_mensagem(http::status::internal_server_error, falha.texto());
}

}  // namespace pratovia
