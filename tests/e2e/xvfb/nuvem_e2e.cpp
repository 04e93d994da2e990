/*
 * Answers each write to the fake cloud from maps keyed by its Idempotency-Key header: the first
 * request under a key creates a record, and later ones get that record back and are counted. The
 * responder and the counters' accessors share one state block under its mutex, so a test can read
 * them during a sync.
 */
#include "tests/e2e/xvfb/nuvem_e2e.hpp"

#include <cstdlib>
#include <thread>

namespace pratovia::e2e {

using testing::RecordedRequest;
using testing::ScriptedReply;

NuvemIdempotente::NuvemIdempotente(testing::FakeCloud& cloud, std::chrono::milliseconds pausa) {
  // The lambda holds its own shared_ptr to the state, so the responder stays valid even if this
  // object goes before `cloud`.
  cloud.set_responder(
      [e = estado_, pausa](const RecordedRequest& pedido) -> std::optional<ScriptedReply> {
        // Slept before the lock is taken, so a slow answer holds up neither other requests nor the
        // accessors.
        if (pausa.count() > 0) std::this_thread::sleep_for(pausa);
        const auto chave = pedido.header("Idempotency-Key");
        if (!chave) return testing::cloud_reply::message(400, "sem Idempotency-Key");
        std::lock_guard lock(e->guarda);
        // try_emplace keeps an existing entry: if operation 7 came first, a repeat still gets
        // "c7".
        auto [it, nova] = e->ids.try_emplace(*chave, "c" + std::to_string(id_operacao(pedido)));
        auto [corpo, primeiro] = e->corpos.try_emplace(*chave, pedido.target + " " + pedido.body);
        if (nova) {
          e->aplicadas[*chave] = 1;
        } else {
          ++e->repeticoes;
          // A replay carries what the first request carried; anything else is another operation
          // under the same key, which the cloud would drop.
          if (corpo->second != pedido.target + " " + pedido.body) ++e->conflitos;
        }
        (void)primeiro;
        return testing::cloud_reply::created(it->second);
      });
}

std::map<std::string, int> NuvemIdempotente::aplicadas() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->aplicadas;
}

std::size_t NuvemIdempotente::repeticoes() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->repeticoes;
}

std::size_t NuvemIdempotente::conflitos() const {
  std::lock_guard lock(estado_->guarda);
  return estado_->conflitos;
}

std::uint64_t id_operacao(const RecordedRequest& pedido) {
  const auto id = pedido.header("X-Pratovia-Operation-Id");
  // A header that doesn't start with a number also gives 0.
  return id ? std::strtoull(id->c_str(), nullptr, 10) : 0;
}

}  // namespace pratovia::e2e
