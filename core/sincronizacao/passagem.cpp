#include "core/sincronizacao/passagem.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json/escritor.hpp"
#include "core/log/log.hpp"
#include "core/propagar.hpp"
#include "core/sincronizacao/ids_locais.hpp"
#include "core/texto.hpp"

namespace pratovia {

namespace asio = boost::asio;

namespace {

constexpr std::string_view PREFIXO_CHAVE_IDEMPOTENCIA = "pratovia-op-";

bool caracter_token(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The client ends a request early with "cancelado" when its awaiting side is cancelled; the
// pass must then stop rather than record an outcome it never got.
asio::awaitable<void> parar_se_cancelado() {
  auto estado = co_await asio::this_coro::cancellation_state;
  if (estado.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::string agora(const EstadoPartilhado& estado) {
  return texto_agora(estado.armazenamento->relogio);
}

Resultado<std::uint64_t> contar_restantes(const Armazenamento& a) {
  return contar_pendentes(a);
}

// Unfinished operations read per store call of the walk: the reads cost little beside the
// requests, and a pass holds only this much of the queue at a time.
constexpr std::uint64_t TAMANHO_BLOCO = 256;

// An operation met with a reference that neither the id map nor the operations met so far
// know; whether it is missing is decided once the walk has met the whole queue.
struct Adiada {
  std::uint64_t id;
  std::vector<std::string> desconhecidas;  // in reference order
};

// What one pass knows of the unfinished operations it has met in its walk, in ascending id.
//
// A reference is resolved by the id map, waits while an unfinished operation carries it as its
// `id_local`, and is missing otherwise. The walk reads the queue a block at a time and keeps
// only the `id_local`s and routes it met, never the queue itself; so a parent later in id order
// than its child is not known yet when the child is met. Such a child waits like any other, and
// its verdict is put off until the walk has met every unfinished operation (its last block came
// back empty): only then is a reference that no operation met carries refused as missing. A
// walk cut short by the batch or by the exit refuses nothing; its children wait for a pass that
// gets to the end. Holding every `id_local` in the outbox index instead would cost memory and
// work at every write for the rare child queued before its parent.
//
// Writes to one record keep their order: an operation that is not a POST waits while an
// earlier one to the same target (its route after local-id rewriting, as sent) is unfinished,
// also one that failed earlier in this pass. A POST creates a new record, so it is never held.
class Caminhada {
 public:
  // A new block: its `id_local`s count as met before any of its operations is looked at.
  void conhecer(const std::vector<Operacao>& bloco) {
    for (const auto& o : bloco)
      if (o.id_local) ids_locais_.insert(*o.id_local);
  }

  // True when the operation is to be sent now, its route and payload rewritten with `mapa`;
  // otherwise it waits (and holds its route) or is put off for the verdict at the end.
  bool a_enviar(Operacao& operacao, const MapaIdsLocais& mapa, Instante agora) {
    const auto da_rota = extrair_ids_locais(operacao.rota);
    const auto do_payload = extrair_ids_locais(operacao.payload.texto);
    bool aguarda = false;
    std::vector<std::string> desconhecidas;
    std::size_t posicao = 0;
    while (auto id = proximo_id_referenciado(da_rota, do_payload, operacao.id_local, posicao)) {
      const std::string chave(*id);
      if (mapa.contains(chave)) continue;
      if (ids_locais_.contains(chave)) {
        aguarda = true;
      } else {
        desconhecidas.push_back(chave);
      }
    }
    if (!desconhecidas.empty() || aguarda) {
      if (!desconhecidas.empty()) adiadas_.push_back({operacao.id, std::move(desconhecidas)});
      reter(operacao.rota, mapa);
      return false;
    }

    std::string rota = reescrever_rota(operacao.rota, mapa);
    if (metodo_pedido(operacao.metodo) != "POST" && rotas_.contains(codificar_resto_endereco(rota)))
      return false;
    if (!pronta_para_envio(operacao, agora)) {
      guardar(std::move(rota));
      return false;
    }
    operacao.payload = substituir_ids_locais({}, std::move(operacao.payload), mapa).payload;
    operacao.rota = std::move(rota);
    return true;
  }

  // The operation stays unfinished after this pass looked at it: later writes to its route
  // wait. `rota` is the route as stored or as rewritten.
  void reter(std::string_view rota, const MapaIdsLocais& mapa) {
    guardar(reescrever_rota(rota, mapa));
  }

  // The pass has just learned the cloud id of `id_local`: the held routes that name it hold
  // their rewritten form too.
  void aprendido(const std::string& id_local, const MapaIdsLocais& mapa) {
    auto it = por_id_local_.find(id_local);
    if (it == por_id_local_.end()) return;
    const std::vector<std::string> rotas = std::move(it->second);
    por_id_local_.erase(it);
    for (const auto& rota : rotas) reter(rota, mapa);
  }

  // Once the walk has met the whole queue: each put-off operation that still has a missing
  // reference, with the last of them.
  std::vector<std::pair<std::uint64_t, std::string>> em_falta(const MapaIdsLocais& mapa) const {
    std::vector<std::pair<std::uint64_t, std::string>> recusar;
    for (const auto& adiada : adiadas_) {
      const std::string* ultima = nullptr;
      for (const auto& id : adiada.desconhecidas)
        if (!mapa.contains(id) && !ids_locais_.contains(id)) ultima = &id;
      if (ultima) recusar.emplace_back(adiada.id, *ultima);
    }
    return recusar;
  }

 private:
  static std::string reescrever_rota(std::string_view rota, const MapaIdsLocais& mapa) {
    return substituir_ids_locais(rota, PayloadJson(), mapa).rota;
  }

  // A route rewritten with the id map as it is now.
  void guardar(std::string rota) {
    rotas_.insert(codificar_resto_endereco(rota));
    // Rewritten again when the pass learns one of the local ids it still holds.
    for (auto& id : extrair_ids_locais(rota)) por_id_local_[std::move(id)].push_back(rota);
  }

  std::unordered_set<std::string> ids_locais_;  // of every unfinished operation met
  std::unordered_set<std::string> rotas_;       // targets of those left unfinished
  // Local ids not yet in the id map → the held routes that hold them.
  std::unordered_map<std::string, std::vector<std::string>> por_id_local_;
  std::vector<Adiada> adiadas_;
};

// Why an operation that names `em_falta` is refused: the record never reached the cloud, or it
// did (operation `cortado`) but its id lay past the part of the reply that was kept.
std::string texto_dependencia_em_falta(std::string_view em_falta,
                                       std::optional<std::uint64_t> cortado) {
  if (!cortado) return fmt::format("Depende de um registo que não chegou à cloud ({}).", em_falta);
  return fmt::format(
      "Depende de um registo que chegou à cloud (operação {}), mas cujo id vinha depois dos "
      "primeiros {} MiB da resposta, os únicos lidos ({}).",
      *cortado, LIMITE_CORPO_RESPOSTA / (1024 * 1024), em_falta);
}

bool recusa_definitiva(unsigned estado_http) {
  return estado_http >= 400 && estado_http <= 499 && estado_http != 401 && estado_http != 408 &&
         estado_http != 429;
}

struct Contagem {
  std::uint64_t enviadas = 0;
  std::uint64_t falhadas = 0;
};

// Records what the cloud answered to one operation.
Resultado<void> registar_resposta(const Armazenamento& a, const Operacao& operacao,
                                  const RespostaWeb& resposta, MapaIdsLocais& mapa,
                                  Contagem& contagem) {
  const log::Campo id{"id", operacao.id};
  // The client keeps the first LIMITE_CORPO_RESPOSTA bytes of a longer body: the id and the
  // message are read from those, and the cut is told once.
  if (resposta.corpo_cortado)
    log::aviso(ALVO_SINCRONIZACAO,
               fmt::format("resposta cortada: só os primeiros {} MiB foram lidos",
                           LIMITE_CORPO_RESPOSTA / (1024 * 1024)),
               {id});
  // The body is copied only when it needs mending.
  std::string reparado;
  std::string_view corpo = resposta.corpo;
  if (!utf8_valido(corpo)) {
    reparado = tornar_utf8_valido(corpo);
    corpo = reparado;
  }

  // A redirect to another server was not followed: the cloud never got this write.
  if (resposta.redirecionamento_recusado) {
    const std::string erro = fmt::format("HTTP {} para outro endereço: {}", resposta.estado,
                                         *resposta.redirecionamento_recusado);
    PRATOVIA_VERIFICAR(registar_falha(a, operacao.id, erro));
    ++contagem.falhadas;
    log::aviso(ALVO_SINCRONIZACAO, fmt::format("falha ao sincronizar: {}", erro), {id});
    return {};
  }

  if (resposta.estado >= 200 && resposta.estado <= 299) {
    if (operacao.id_local) {
      if (auto id_cloud = extrair_id_cloud(corpo, resposta.corpo_cortado)) {
        PRATOVIA_VERIFICAR(guardar_id_local(a, *operacao.id_local, *id_cloud));
        mapa.insert_or_assign(*operacao.id_local, std::move(*id_cloud));
      } else {
        log::aviso(ALVO_SINCRONIZACAO,
                   fmt::format("resposta sem _id para {}", tornar_utf8_valido(*operacao.id_local)),
                   {id});
        // Before the operation is marked: should the mark fail, it is sent again, harmlessly.
        if (resposta.corpo_cortado)
          PRATOVIA_VERIFICAR(guardar_id_cortado(a, *operacao.id_local, operacao.id));
      }
    }
    PRATOVIA_VERIFICAR(marcar_sincronizada(a, operacao.id, MENSAGEM_SINCRONIZADA));
    ++contagem.enviadas;
    return {};
  }

  const std::string erro = fmt::format("HTTP {}: {}", resposta.estado,
                                       mensagem_erro_resposta(corpo, resposta.corpo_cortado));
  if (recusa_definitiva(resposta.estado)) {
    PRATOVIA_VERIFICAR(marcar_recusada(a, operacao.id, erro));
  } else {
    PRATOVIA_VERIFICAR(registar_falha(a, operacao.id, erro));
  }
  ++contagem.falhadas;
  log::aviso(ALVO_SINCRONIZACAO, fmt::format("falha ao sincronizar: {}", erro), {id});
  return {};
}

}  // namespace

std::string mensagem_passagem(std::uint64_t enviadas, std::uint64_t falhadas) {
  if (falhadas > 0) return fmt::format("{} operações enviadas, {} falharam.", enviadas, falhadas);
  return std::string(MENSAGEM_TUDO_SINCRONIZADO);
}

std::string metodo_pedido(std::string_view metodo) {
  const bool token = !metodo.empty() && std::all_of(metodo.begin(), metodo.end(), caracter_token);
  return token ? std::string(metodo) : std::string("POST");
}

PedidoWeb pedido_operacao(const Operacao& operacao, const Configuracao& configuracao) {
  PedidoWeb pedido;
  pedido.metodo = metodo_pedido(operacao.metodo);
  // A route may hold what an address cannot (a space, a name with accents): those bytes go
  // percent-encoded, or the client would refuse the address and the operation never leave.
  pedido.url = configuracao.cloud_url + codificar_resto_endereco(operacao.rota);
  pedido.cabecalhos.emplace_back("Idempotency-Key",
                                 operacao.chave_idempotencia.value_or(
                                     fmt::format("{}{}", PREFIXO_CHAVE_IDEMPOTENCIA, operacao.id)));
  pedido.cabecalhos.emplace_back("X-Pratovia-Operation-Id", std::to_string(operacao.id));
  const auto& token = operacao.token ? operacao.token : configuracao.token_sincronizacao;
  if (token) pedido.cabecalhos.emplace_back("Authorization", "Bearer " + *token);
  if (!operacao.payload.nulo()) {
    pedido.cabecalhos.emplace_back("Content-Type", "application/json");
    pedido.corpo = operacao.payload.texto;
  }
  return pedido;
}

asio::awaitable<Resultado<ResultadoSincronizacao>> executar_sincronizacao(EstadoPartilhado estado) {
  const Armazenamento& a = *estado.armazenamento;

  const bool online = co_await verificar_ligacao(estado);
  co_await parar_se_cancelado();
  if (!online) {
    PRATOVIA_CO_ATRIBUIR(auto restantes, contar_restantes(a));
    co_return ResultadoSincronizacao{
        .online = false,
        .enviadas = 0,
        .falhadas = 0,
        .restantes = restantes,
        .mensagem = std::string(MENSAGEM_OFFLINE),
        .concluido_em = agora(estado),
    };
  }

  // Operations enqueued from now on wait for the next pass; the walk still meets them, for the
  // verdict on references to them.
  PRATOVIA_CO_ATRIBUIR(const auto ultimo_da_passagem, ultimo_id_fila(a));
  const std::uint64_t ate = ultimo_da_passagem.value_or(0);
  PRATOVIA_CO_ATRIBUIR(auto mapa, ler_ids_locais(a));
  Caminhada caminhada;
  Contagem contagem;
  std::uint64_t pedidos = 0;  // the batch: requests sent
  std::optional<std::uint64_t> ultimo;
  bool ao_fim = false;
  // Ending: what is left stays queued for the next run.
  while (pedidos < LIMITE_LOTE && !a_encerrar(estado)) {
    PRATOVIA_CO_ATRIBUIR(auto bloco, listar_pendentes(a, TAMANHO_BLOCO, ultimo));
    if (bloco.empty()) {
      ao_fim = true;
      break;
    }
    ultimo = bloco.back().id;
    caminhada.conhecer(bloco);
    for (auto& operacao : bloco) {
      if (pedidos >= LIMITE_LOTE || a_encerrar(estado)) break;
      if (operacao.id > ate) continue;
      if (!caminhada.a_enviar(operacao, mapa, a.relogio())) continue;
      ++pedidos;

      const std::uint64_t enviadas_antes = contagem.enviadas;
      bool definitiva = false;
      auto resposta =
          co_await pedir(estado.cliente_web, pedido_operacao(operacao, *estado.configuracao));
      co_await parar_se_cancelado();
      if (resposta) {
        PRATOVIA_CO_VERIFICAR(registar_resposta(a, operacao, *resposta, mapa, contagem));
        definitiva = recusa_definitiva(resposta->estado);
      } else {
        const std::string erro = tornar_utf8_valido(resposta.error().texto());
        PRATOVIA_CO_VERIFICAR(registar_falha(a, operacao.id, erro));
        ++contagem.falhadas;
        log::aviso(ALVO_SINCRONIZACAO, fmt::format("erro de rede: {}", erro),
                   {{"id", operacao.id}});
      }
      if (contagem.enviadas > enviadas_antes) {
        if (operacao.id_local && mapa.contains(*operacao.id_local))
          caminhada.aprendido(*operacao.id_local, mapa);
      } else if (!definitiva) {
        caminhada.reter(operacao.rota, mapa);
      }
    }
  }
  if (ao_fim) {
    for (const auto& [id, em_falta] : caminhada.em_falta(mapa)) {
      PRATOVIA_CO_ATRIBUIR(const auto cortado, ler_id_cortado(a, em_falta));
      PRATOVIA_CO_VERIFICAR(marcar_recusada(a, id, texto_dependencia_em_falta(em_falta, cortado)));
      ++contagem.falhadas;
    }
  }

  PRATOVIA_CO_ATRIBUIR(auto restantes, contar_restantes(a));
  co_return ResultadoSincronizacao{
      .online = true,
      .enviadas = contagem.enviadas,
      .falhadas = contagem.falhadas,
      .restantes = restantes,
      .mensagem = mensagem_passagem(contagem.enviadas, contagem.falhadas),
      .concluido_em = agora(estado),
  };
}

}  // namespace pratovia
