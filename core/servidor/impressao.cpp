/*
 * Adapts the printing routes to the printing functions of the same names. A handler splits the
 * query into decoded pairs, turns them into options, reads the body, awaits the printing call and
 * converts its reply to an HTTP message. The printer list needs neither query nor body.
 */
#include "core/servidor/impressao.hpp"

#include <string_view>
#include <utility>

#include "core/execucao/corrotinas.hpp"
#include "core/impressao/impressao.hpp"
#include "core/impressao/impressoras.hpp"
#include "core/impressao/previsualizacao.hpp"
#include "core/servidor/extratores.hpp"
#include "core/servidor/rejeicoes.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace {

// The query's pairs, form-decoded, in their order.
ParesConsulta pares(std::string_view consulta) {
  ParesConsulta v;
  while (!consulta.empty()) {
    const auto fim = consulta.find('&');
    std::string_view par = consulta.substr(0, fim);
    // The npos case is separate because npos + 1 wraps to 0, which would keep the whole text and
    // loop forever.
    consulta = fim == std::string_view::npos ? std::string_view{} : consulta.substr(fim + 1);
    if (par.empty()) continue;
    // Only the first "=" splits: "k=a=b" gives "k" and "a=b", and "k" alone gives an empty value.
    const auto igual = par.find('=');
    // UTF-8 is repaired after decoding, since an escape such as %FF can itself produce an invalid
    // byte.
    std::string chave = tornar_utf8_valido(decodificar_percentagem(par.substr(0, igual), true));
    std::string valor;
    if (igual != std::string_view::npos)
      valor = tornar_utf8_valido(decodificar_percentagem(par.substr(igual + 1), true));
    v.emplace_back(std::move(chave), std::move(valor));
  }
  return v;
}

Resposta para_resposta(RespostaImpressao r) {
  Resposta s{static_cast<http::status>(r.estado), 11};
  s.set(http::field::content_type, r.tipo_conteudo);
  s.body() = std::move(r.corpo);
  s.prepare_payload();
  return s;
}

}  // namespace

boost::asio::awaitable<Resposta> imprimir(Pedido& pedido) {
  auto opcoes = ler_opcoes_impressao(pares(pedido.consulta));
  // Options are checked before the body is read, so a bad query is refused without taking in the
  // document.
  if (!opcoes) co_return rejeicao(http::status::bad_request, REJEICAO_CONSULTA, opcoes.error());
  auto corpo = co_await corpo_bytes(pedido);
  if (!corpo) co_return std::move(corpo.error());
  // The argument types select the printing overload, not this handler.
  auto trabalho = imprimir(std::move(*corpo), std::move(*opcoes));
  co_return para_resposta(co_await std::move(trabalho));
}

boost::asio::awaitable<Resposta> previsualizar(Pedido& pedido) {
  auto opcoes = ler_opcoes_previsualizacao(pares(pedido.consulta));
  if (!opcoes) co_return rejeicao(http::status::bad_request, REJEICAO_CONSULTA, opcoes.error());
  auto corpo = co_await corpo_bytes(pedido);
  if (!corpo) co_return std::move(corpo.error());
  auto trabalho = previsualizar(std::move(*corpo), *opcoes);
  co_return para_resposta(co_await std::move(trabalho));
}

boost::asio::awaitable<Resposta> obter_impressoras(Pedido&) {
  // The call without arguments selects the printing function, not this handler.
  auto trabalho = obter_impressoras();
  co_return para_resposta(co_await std::move(trabalho));
}

}  // namespace pratovia
