/*
 * Matches a command name from the web view and answers through the given callback, with JSON text
 * or an error. Port and path lookups are answered before the dispatcher returns; status, sync and
 * enqueue run as a coroutine on the application's run-time and answer when it ends. Both paths
 * first look up the shared `Ponte`, so it must be registered before a command can succeed. Only
 * the enqueue command reads the call's arguments.
 */
#include "desktop/comandos.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/execucao/pool.hpp"
#include "core/json/escritor.hpp"
#include "core/json/leitor.hpp"
#include "core/servidor/enfileirar.hpp"
#include "core/sincronizacao/sincronizacao.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/ponte.hpp"

namespace pratovia::desktop {
namespace {

namespace asio = boost::asio;

Erro nao_gerido(const std::string& nome) {
  return erro_simples(fmt::format(
      "state not managed for field `ponte` on command `{}`. You must call `.manage()` before "
      "using this command",
      nome));
}

Erro argumentos_invalidos(std::string_view razao) {
  return erro_simples(
      fmt::format("invalid args `operacao` for command `desktop_enfileirar`: {}", razao));
}

std::string texto_json(std::string_view texto) {
  std::string saida;
  json::escrever_texto(saida, texto);
  return saida;
}

// The value under "operacao", decoded; the reader's message without its position, as the
// invalid-arguments reason.
Resultado<NovaOperacao> ler_argumento_operacao(std::string_view argumentos_json) {
  // `operacao` points into this document, so the document has to stay alive until the record has
  // been built from it.
  auto documento = json::ler_documento(argumentos_json);
  const json::No* operacao = nullptr;
  // Unreadable JSON, a set `resto` and a root that is not an object all leave the pointer null, so
  // they get the same answer as a missing key.
  if (documento && !documento->resto && documento->raiz.tipo == json::No::Tipo::objeto) {
    for (const auto& membro : documento->raiz.membros) {
      // The loop does not stop at a match: with a repeated key, the last one wins.
      if (membro.chave == "operacao") operacao = &membro.valor;
    }
  }
  if (!operacao) {
    return std::unexpected(
        argumentos_invalidos("command desktop_enfileirar missing required key operacao"));
  }
  auto nova = nova_operacao_de_no(*operacao);
  // The reader counts a too-long array against the record's size; this command's callers
  // get the wording of a sequence with elements left over.
  const auto longa = operacao->tipo == json::No::Tipo::lista && operacao->elementos.size() > 9;
  // With 10 elements and an "invalid length" error the answer says "invalid length 10, expected
  // fewer elements in array"; with 9 or fewer, the reader's own message is kept.
  if (!nova && longa && nova.error().mensagem.starts_with("invalid length")) {
    return std::unexpected(argumentos_invalidos(fmt::format(
        "invalid length {}, expected fewer elements in array", operacao->elementos.size())));
  }
  if (!nova) return std::unexpected(argumentos_invalidos(nova.error().mensagem));
  return std::move(*nova);
}

asio::awaitable<Resultado<std::string>> desktop_estado(std::shared_ptr<Ponte> ponte) {
  // Read before the connection check suspends this coroutine, so the answer carries the flag and
  // queue as they stood when the command began.
  const bool sincronizando = ponte->estado.sincronizando->load();
  auto resumo = resumo_fila(*ponte->estado.armazenamento, sincronizando);
  if (!resumo) co_return std::unexpected(std::move(resumo.error()));
  resumo->online = co_await verificar_ligacao(ponte->estado);
  resumo->cloud_url = ponte->estado.configuracao->cloud_url;
  co_return resumo_fila_para_json(*resumo);
}

asio::awaitable<Resultado<std::string>> desktop_sincronizar(std::shared_ptr<Ponte> ponte) {
  auto resultado = co_await sincronizar(ponte->estado);
  if (!resultado) co_return std::unexpected(std::move(resultado.error()));
  co_return resultado_para_json(*resultado);
}

asio::awaitable<Resultado<std::string>> desktop_enfileirar(std::shared_ptr<Ponte> ponte,
                                                           std::string argumentos_json) {
  auto nova = ler_argumento_operacao(argumentos_json);
  if (!nova) co_return std::unexpected(std::move(nova.error()));
  // The task owns its store pointer and the operation. It moves both out when it runs, hence
  // `mutable`, and so must run only once.
  auto tarefa = [a = ponte->estado.armazenamento, n = std::move(*nova)]() mutable {
    return tarefa_enfileirar(std::move(a), std::move(n));
  };
  auto r = co_await executar_bloqueante(std::move(tarefa));
  // Two layers can fail: the outer result is the blocking run itself, the inner one the enqueue
  // task's own.
  if (!r) co_return std::unexpected(erro_simples(r.error().texto()));
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return operacao_em_json(std::move(**r));
}

// One task command: it looks `Ponte` up itself and answers when it ends.
asio::awaitable<void> correr_tarefa(Aplicacao app, std::string nome, std::string argumentos,
                                    RespostaComando resposta) {
  auto ponte = app.estado<Ponte>();
  if (!ponte) {
    resposta(std::unexpected(nao_gerido(nome)));
    co_return;
  }
  Resultado<std::string> r;
  if (nome == "desktop_estado") {
    r = co_await desktop_estado(std::move(ponte));
  } else if (nome == "desktop_sincronizar") {
    r = co_await desktop_sincronizar(std::move(ponte));
  } else {
    // Takes every remaining name, so it relies on the list in `tratar_comando`; a name added there
    // needs its own branch here.
    r = co_await desktop_enfileirar(std::move(ponte), std::move(argumentos));
  }
  resposta(std::move(r));
}

}  // namespace

std::string texto_comando_desconhecido(const std::string& nome) {
  return fmt::format("Command {} not found", nome);
}

// True says that the name was recognised, not that the command succeeded: a missing `Ponte` also
// returns true, with the error passed to `resposta`.
bool tratar_comando(const Aplicacao& app, const std::string& nome, std::string argumentos_json,
                    RespostaComando resposta) {
  if (nome == "desktop_porta" || nome == "desktop_porta_dashboard" ||
      nome == "desktop_caminho_dados") {
    auto ponte = app.estado<Ponte>();
    if (!ponte) {
      resposta(std::unexpected(nao_gerido(nome)));
    } else if (nome == "desktop_porta") {
      resposta(std::to_string(ponte->porta_servidor));
    } else if (nome == "desktop_porta_dashboard") {
      auto porta = ler_porta_dashboard(*ponte);
      // No dashboard port yet is a successful answer, the JSON literal null, not an error.
      resposta(porta ? std::to_string(*porta) : std::string("null"));
    } else {
      resposta(texto_json(ponte->estado.armazenamento->caminho.string()));
    }
    return true;
  }
  if (nome == "desktop_estado" || nome == "desktop_sincronizar" || nome == "desktop_enfileirar") {
    // The coroutine takes its parameters by value, as it can outlive this call and the caller's
    // `nome`.
    asio::co_spawn(app.tempo_execucao(),
                   correr_tarefa(app, nome, std::move(argumentos_json), std::move(resposta)),
                   asio::detached);
    return true;
  }
  return false;
}

}  // namespace pratovia::desktop
