#include "core/sincronizacao/passagem.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <limits>
#include <unordered_map>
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
  PRATOVIA_ATRIBUIR(auto pendentes, listar_pendentes(a, std::numeric_limits<std::uint64_t>::max()));
  return pendentes.size();
}

enum class Dependencias { resolvidas, a_aguardar, em_falta };

struct Verificacao {
  Dependencias estado = Dependencias::resolvidas;
  std::string ultimo_em_falta;
};

Verificacao verificar_dependencias(const Operacao& operacao, const MapaIdsLocais& mapa,
                                   const std::unordered_map<std::string, std::uint64_t>& do_lote) {
  const auto da_rota = extrair_ids_locais(operacao.rota);
  const auto do_payload = extrair_ids_locais(operacao.payload.texto);
  Verificacao v;
  bool aguarda = false;
  std::size_t posicao = 0;
  while (auto id = proximo_id_referenciado(da_rota, do_payload, operacao.id_local, posicao)) {
    const std::string chave(*id);
    if (mapa.contains(chave)) continue;
    if (do_lote.contains(chave)) {
      aguarda = true;
    } else {
      v.estado = Dependencias::em_falta;
      v.ultimo_em_falta = chave;
    }
  }
  if (v.estado != Dependencias::em_falta && aguarda) v.estado = Dependencias::a_aguardar;
  return v;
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

  PRATOVIA_CO_ATRIBUIR(auto lote, listar_pendentes(a, LIMITE_LOTE));
  PRATOVIA_CO_ATRIBUIR(auto mapa, ler_ids_locais(a));
  // Only whether a local id belongs to the batch is looked at.
  std::unordered_map<std::string, std::uint64_t> do_lote;
  for (const auto& o : lote)
    if (o.id_local) do_lote.insert_or_assign(*o.id_local, o.id);

  Contagem contagem;
  for (auto& operacao : lote) {
    // Ending: what is left stays queued for the next run.
    if (a_encerrar(estado)) break;
    const auto dependencias = verificar_dependencias(operacao, mapa, do_lote);
    if (dependencias.estado == Dependencias::em_falta) {
      PRATOVIA_CO_VERIFICAR(
          marcar_recusada(a, operacao.id,
                          fmt::format("Depende de um registo que não chegou à cloud ({}).",
                                      dependencias.ultimo_em_falta)));
      ++contagem.falhadas;
      continue;
    }
    if (dependencias.estado == Dependencias::a_aguardar) continue;
    if (!pronta_para_envio(operacao, a.relogio())) continue;

    auto reescrita = substituir_ids_locais(operacao.rota, std::move(operacao.payload), mapa);
    operacao.rota = std::move(reescrita.rota);
    operacao.payload = std::move(reescrita.payload);

    auto resposta =
        co_await pedir(estado.cliente_web, pedido_operacao(operacao, *estado.configuracao));
    co_await parar_se_cancelado();
    if (resposta) {
      PRATOVIA_CO_VERIFICAR(registar_resposta(a, operacao, *resposta, mapa, contagem));
    } else {
      const std::string erro = tornar_utf8_valido(resposta.error().texto());
      PRATOVIA_CO_VERIFICAR(registar_falha(a, operacao.id, erro));
      ++contagem.falhadas;
      log::aviso(ALVO_SINCRONIZACAO, fmt::format("erro de rede: {}", erro), {{"id", operacao.id}});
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
