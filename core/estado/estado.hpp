#pragma once

// The one application state every part of the running program shares: the open store, the
// configuration, the HTTP client, the sync guard flag, the bound port, the probe cache and the
// two callback slots the desktop shell fills. Copies are cheap and share every part.
//
//   auto estado = criar_estado(ler_configuracao(pasta, PORTA_PADRAO));
//   instalar_ouvinte(*estado, [](EventoSincronizacao e) { ... });
//   bool online = co_await verificar_ligacao(*estado);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/armazenamento.hpp"
#include "core/armazenamento/erro.hpp"
#include "core/estado/cliente_web.hpp"
#include "core/estado/configuracao.hpp"
#include "core/tempo.hpp"

namespace pratovia {

// What one sync cycle changed, handed to the desktop shell's listener.
struct FicouOffline {
  std::uint64_t restantes = 0;
  bool operator==(const FicouOffline&) const = default;
};
struct VoltouOnline {
  std::uint64_t a_enviar = 0;
  bool operator==(const VoltouOnline&) const = default;
};
struct Enviadas {
  std::uint64_t enviadas = 0;
  std::uint64_t restantes = 0;
  bool operator==(const Enviadas&) const = default;
};
struct Recusadas {
  std::uint64_t novas = 0;
  std::uint64_t total = 0;
  bool operator==(const Recusadas&) const = default;
};
using EventoSincronizacao = std::variant<FicouOffline, VoltouOnline, Enviadas, Recusadas>;

// Callbacks installed by the desktop shell; called from any thread.
using RetornoLogin = std::function<void(std::string caminho)>;
using OuvinteSincronizacao = std::function<void(EventoSincronizacao evento)>;

// A callback slot: held under its mutex only to copy or replace the handle, so a callback
// may install another or call into the state without deadlock.
template <class F>
struct Ranhura {
  std::mutex mutex;
  std::shared_ptr<const F> funcao;
};

// Monotonic clock seam of the probe cache.
using RelogioMonotonico = std::function<std::chrono::steady_clock::time_point()>;

struct UltimaVerificacao {
  bool online = false;
  std::chrono::steady_clock::time_point quando;
};

struct CacheVerificacao {
  std::mutex mutex;
  std::optional<UltimaVerificacao> ultima;
  RelogioMonotonico relogio;
};

// Set once by the local server when it has bound; 0 means not yet.
struct PortaEscuta {
  std::atomic<std::uint32_t> valor{0};
};

struct EstadoPartilhado {
  std::shared_ptr<const Armazenamento> armazenamento;
  std::shared_ptr<const Configuracao> configuracao;
  ClienteWeb cliente_web;
  std::shared_ptr<std::atomic<bool>> sincronizando;
  // Set once when the program ends: no pass sends a further request.
  std::shared_ptr<std::atomic<bool>> encerrando;
  std::shared_ptr<PortaEscuta> porta_escuta;
  std::shared_ptr<CacheVerificacao> ultima_verificacao;
  std::shared_ptr<Ranhura<RetornoLogin>> retorno_login;
  std::shared_ptr<Ranhura<OuvinteSincronizacao>> ouvinte;
  Instante iniciado_em;  // copied, not shared
};

// Seams for tests; the defaults are the real clocks.
struct OpcoesEstado {
  Relogio relogio = relogio_sistema();
  RelogioMonotonico relogio_monotonico = [] { return std::chrono::steady_clock::now(); };
};

inline constexpr std::string_view AGENTE_PRATOVIA = "PratoviaDesktop/0.5.0";
inline constexpr std::chrono::seconds TEMPO_LIMITE_SONDA{5};
inline constexpr std::chrono::seconds VALIDADE_SONDA{10};

// Opens the store on `pasta_dados`, then builds the HTTP client. A store failure builds no
// client; a client failure releases the store again.
std::expected<EstadoPartilhado, Erro> criar_estado(Configuracao configuracao,
                                                   OpcoesEstado opcoes = {});

// Whether the program is ending (false for a state built without the flag).
inline bool a_encerrar(const EstadoPartilhado& estado) {
  return estado.encerrando && estado.encerrando->load();
}

// The bound port: the first setting stays; false when one was already set.
bool definir_porta_escuta(const EstadoPartilhado& estado, std::uint16_t porta);
std::optional<std::uint16_t> ler_porta_escuta(const EstadoPartilhado& estado);

// Installing replaces the callback in the slot; calls already under way finish with theirs.
void instalar_retorno_login(const EstadoPartilhado& estado, RetornoLogin retorno);
void instalar_ouvinte(const EstadoPartilhado& estado, OuvinteSincronizacao ouvinte);

// Calls the installed callback outside the slot's lock; true when one ran.
bool chamar_retorno_login(const EstadoPartilhado& estado, std::string caminho);
// Hands the event to the installed listener; dropped when none is installed.
void notificar_ouvinte(const EstadoPartilhado& estado, EventoSincronizacao evento);

// Whether the cloud answers: any HTTP status is online; a failure (an unusable URL, no
// connection, 5 seconds without the headers) is offline. Answers, offline ones too, are
// reused for 10 seconds after the end of the probe that produced them. Never fails.
boost::asio::awaitable<bool> verificar_ligacao(EstadoPartilhado estado);

}  // namespace pratovia
