// The single-pass guard and the pass result's JSON forms.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "core/json/escritor.hpp"
#include "core/sincronizacao/passagem.hpp"
#include "core/sincronizacao/sincronizacao.hpp"

namespace pratovia {

namespace {

// Owned by the pass that set the flag: it clears the flag when the pass's frame goes, whether
// the pass returned, failed, threw or was cancelled and destroyed unfinished.
class LibertarGuarda {
 public:
  explicit LibertarGuarda(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ~LibertarGuarda() { flag_->store(false); }
  LibertarGuarda(const LibertarGuarda&) = delete;
  LibertarGuarda& operator=(const LibertarGuarda&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

boost::asio::awaitable<Resultado<ResultadoSincronizacao>> sincronizar(EstadoPartilhado estado) {
  bool livre = false;
  if (!estado.sincronizando->compare_exchange_strong(livre, true)) {
    co_return ResultadoSincronizacao{
        .online = true,
        .enviadas = 0,
        .falhadas = 0,
        .restantes = 0,
        .mensagem = std::string(MENSAGEM_SINCRONIZACAO_OCUPADA),
        .concluido_em = texto_agora(estado.armazenamento->relogio),
    };
  }
  LibertarGuarda libertar(estado.sincronizando);
  co_return co_await executar_sincronizacao(std::move(estado));
}

bool encerrar_sincronizacao(const EstadoPartilhado& estado, std::chrono::milliseconds limite) {
  estado.encerrando->store(true);
  // A pass that takes the guard from now on stops before its first request.
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (estado.sincronizando->load()) {
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string resultado_para_json(const ResultadoSincronizacao& r) {
  return json::EscritorObjeto()
      .booleano("online", r.online)
      .sem_sinal("enviadas", r.enviadas)
      .sem_sinal("falhadas", r.falhadas)
      .sem_sinal("restantes", r.restantes)
      .texto("mensagem", r.mensagem)
      .texto("concluido_em", r.concluido_em)
      .terminar();
}

nlohmann::json resultado_para_valor(const ResultadoSincronizacao& r) {
  return nlohmann::json{
      {"online", r.online},       {"enviadas", r.enviadas}, {"falhadas", r.falhadas},
      {"restantes", r.restantes}, {"mensagem", r.mensagem}, {"concluido_em", r.concluido_em},
  };
}

}  // namespace pratovia
