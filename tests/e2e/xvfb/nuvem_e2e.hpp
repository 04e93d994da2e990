#pragma once

// What the end-to-end tests ask of the fake cloud: an idempotent API that creates one record
// per idempotency key and answers a repeated key with the same record, as the real cloud does,
// counting what it applied and what it only replayed.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_cloud.hpp"

namespace pratovia::e2e {

class NuvemIdempotente {
 public:
  // Installs itself as `cloud`'s responder. Records are given the cloud id "c<operation id>".
  // `pausa`: each write is answered this long after it arrived (a slower cloud, so that a sync
  // pass lasts a while).
  explicit NuvemIdempotente(testing::FakeCloud& cloud,
                            std::chrono::milliseconds pausa = std::chrono::milliseconds(0));

  // How many times a key was applied (always 1 once seen) and how many requests repeated it.
  std::map<std::string, int> aplicadas() const;
  std::size_t repeticoes() const;
  // Repeated keys whose request differed from the first one (another operation under a used
  // key: the cloud would take it for a replay and drop it).
  std::size_t conflitos() const;

 private:
  struct Estado {
    mutable std::mutex guarda;
    std::map<std::string, int> aplicadas;
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> corpos;
    std::size_t repeticoes = 0;
    std::size_t conflitos = 0;
  };
  std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
};

// The operation id a write carries, or 0.
std::uint64_t id_operacao(const testing::RecordedRequest& pedido);

}  // namespace pratovia::e2e
