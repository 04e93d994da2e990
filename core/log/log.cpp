/*
 * Keeps the process-wide list of sinks and hands each record to those that admit it. A published
 * list is not changed in place: adding or removing a sink copies it under the mutex and replaces
 * the shared pointer. ativo and registar walk a snapshot with no lock held, so a sink may itself
 * log or change the list without blocking on this mutex.
 */
#include "core/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace pratovia::log {
namespace {

struct Entrada {
  std::uint64_t id;
  std::shared_ptr<const Sumidouro> sumidouro;
};

using Lista = std::vector<Entrada>;

// Sinks change rarely and are read on every record: readers take a snapshot of the list.
// Neither is ever destroyed: a detached thread (the dashboard launcher) may still log while the
// process runs its exit handlers.
std::mutex& guarda() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<const Lista>& lista() {
  static auto* l = new std::shared_ptr<const Lista>(std::make_shared<Lista>());
  return *l;
}
// Read and raised with guarda() held; an id is not handed out again after its sink is removed.
std::uint64_t proximo_id = 1;

std::shared_ptr<const Lista> instantaneo() {
  std::lock_guard trava(guarda());
  return lista();
}

}  // namespace

std::string_view nome_nivel(Nivel nivel) {
  switch (nivel) {
    case Nivel::erro:
      return "ERROR";
    case Nivel::aviso:
      return "WARN";
    case Nivel::info:
      return "INFO";
    case Nivel::depuracao:
      return "DEBUG";
    case Nivel::rastreio:
      return "TRACE";
  }
  std::abort();
}

std::string texto_valor(const ValorCampo& valor) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          // A bool comes out as "true" or "false".
          return fmt::format("{}", v);
        }
      },
      valor);
}

const ValorCampo* campo(const Registo& registo, std::string_view nome) {
  for (const Campo& c : registo.campos) {
    if (c.nome == nome) return &c.valor;
  }
  return nullptr;
}

bool ativo(Nivel nivel, std::string_view alvo) {
  const auto sumidouros = instantaneo();
  return std::any_of(sumidouros->begin(), sumidouros->end(),
                     [&](const Entrada& e) { return e.sumidouro->admite(nivel, alvo); });
}

void registar(Nivel nivel, std::string_view alvo, std::string_view mensagem,
              std::initializer_list<Campo> campos) {
  const auto sumidouros = instantaneo();
  // Built when the first sink admits the record, so a record that none admits is not copied here,
  // and all sinks that take it see the same time.
  std::optional<Registo> registo;
  for (const Entrada& e : *sumidouros) {
    if (!e.sumidouro->admite(nivel, alvo)) continue;
    if (!registo) {
      registo = Registo{nivel, std::string(alvo), std::string(mensagem), std::vector<Campo>(campos),
                        std::chrono::system_clock::now()};
    }
    e.sumidouro->escrever(*registo);
  }
}

std::uint64_t adicionar_sumidouro(std::shared_ptr<const Sumidouro> sumidouro) {
  std::lock_guard trava(guarda());
  auto nova = std::make_shared<Lista>(*lista());
  const std::uint64_t id = proximo_id++;
  nova->push_back(Entrada{id, std::move(sumidouro)});
  lista() = std::move(nova);
  return id;
}

// A thread that took its snapshot before the removal can still call the sink afterwards; the
// snapshot keeps it alive until then. An unknown id leaves the entries as they were.
void remover_sumidouro(std::uint64_t id) {
  std::lock_guard trava(guarda());
  auto nova = std::make_shared<Lista>(*lista());
  std::erase_if(*nova, [id](const Entrada& e) { return e.id == id; });
  lista() = std::move(nova);
}

}  // namespace pratovia::log
