/*
 * Turns two POST requests into blocking PDF and folder work, and the outcome into a reply. Both
 * handlers read their input through an extractor whose error is already the reply, move it into a
 * lambda and run that with executar_bloqueante. The result has two layers: the outer one fails
 * when the task itself did, the inner one when the work returned an error. The inner layer may be
 * read only once the outer one has been checked.
 */
#include "core/servidor/pdf.hpp"

#include <optional>
#include <string>

#include "core/execucao/pool.hpp"
#include "core/impressao/explorador.hpp"
#include "core/impressao/tarefas_pdf.hpp"
#include "core/json/leitor.hpp"
#include "core/servidor/extratores.hpp"

namespace pratovia {
namespace {

// A query flag written exactly "true" or "false".
json::LerCampo campo_consulta_booleano(bool& destino) {
  // destino is held by reference, so it must outlive the reader; in abrir_pdf both live in the
  // coroutine's frame. Text such as "1" or "True" is an error and leaves destino unchanged.
  return [&destino](const json::No& no) -> std::expected<void, json::ErroJson> {
    if (no.tipo == json::No::Tipo::texto &&
        (json::texto_de(no) == "true" || json::texto_de(no) == "false")) {
      destino = json::texto_de(no) == "true";
      return {};
    }
    return std::unexpected(json::ErroJson{"provided string was not `true` or `false`", {}});
  };
}

struct CaminhoCorpo {
  std::optional<std::string> caminho;
};

std::expected<CaminhoCorpo, json::ErroJson> caminho_corpo_de_no(const json::No& no) {
  CaminhoCorpo c;
  const json::CampoRegisto campos[] = {{"caminho", false, json::campo_texto_opcional(c.caminho)}};
  if (auto r = json::ler_registo(no, "CaminhoCorpo", campos, 1); !r)
    return std::unexpected(std::move(r.error()));
  return c;
}

}  // namespace

boost::asio::awaitable<Resposta> abrir_pdf(Pedido& pedido) {
  std::optional<std::string> nome;
  bool pasta = false;
  const json::CampoRegisto campos[] = {{"nome", false, json::campo_texto_opcional(nome)},
                                       {"pasta", false, campo_consulta_booleano(pasta)}};
  // Checked before the body, so a bad flag is answered without reading the PDF.
  if (auto q = ler_consulta(pedido, "OpcoesPdf", campos); !q) co_return std::move(q.error());
  auto bytes = co_await corpo_bytes(pedido);
  if (!bytes) co_return std::move(bytes.error());

  // Without mutable the captures would be const and could not be moved from. Only an absent nome
  // becomes "documento"; an empty one passes as it is.
  auto tarefa = [bytes = std::move(*bytes), nome = nome.value_or("documento"), pasta]() mutable {
    return tarefa_abrir_pdf(std::move(bytes), std::move(nome), pasta);
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return resposta_mensagem(http::status::unprocessable_entity, r->error().mensagem);
  co_return resposta_valor(http::status::ok, {{"caminho", caminho_para_texto(**r)}});
}

boost::asio::awaitable<Resposta> abrir_pasta_pdf(Pedido& pedido) {
  auto corpo = co_await corpo_registo(pedido, caminho_corpo_de_no);
  if (!corpo) co_return std::move(corpo.error());
  auto tarefa = [caminho = std::move(corpo->caminho)]() mutable {
    return tarefa_abrir_pasta(std::move(caminho));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  if (!r) co_return erro_tarefa(r.error());
  if (!*r) co_return erro_interno(std::move(r->error()));
  co_return resposta_valor(http::status::ok, {{"ok", true}});
}

}  // namespace pratovia
