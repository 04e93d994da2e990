#pragma once

// The logging facade. A record has a level, a target (the module path that wrote it, such as
// "pratovia_core::sincronizacao"), a message and named fields. Call sites are one line:
//
//   log::info("pratovia_core::servidor", "servidor local a escutar", {{"porta", 4317}});
//   log::erro("pratovia_core::sincronizacao", "falha ao sincronizar", {{"erro", e.texto()}});
//
// Records go to every installed sink (log/saida.hpp: the process output on standard output;
// the tests' capture, tests/support/captura_log.hpp) whose filter admits them; with none, they
// are dropped.
// Text fields should already be valid UTF-8 (texto.hpp: tornar_utf8_valido for outside text).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace pratovia::log {

enum class Nivel { erro, aviso, info, depuracao, rastreio };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view nome_nivel(Nivel nivel);

using ValorCampo = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Campo {
  std::string nome;
  ValorCampo valor;

  Campo(std::string_view n, bool v) : nome(n), valor(v) {}
  template <std::signed_integral T>
  Campo(std::string_view n, T v) : nome(n), valor(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Campo(std::string_view n, T v)
      : nome(n), valor(static_cast<std::uint64_t>(v)) {}
  Campo(std::string_view n, double v) : nome(n), valor(v) {}
  Campo(std::string_view n, std::string_view v) : nome(n), valor(std::string(v)) {}
  Campo(std::string_view n, const char* v) : nome(n), valor(std::string(v)) {}
  Campo(std::string_view n, std::string v) : nome(n), valor(std::move(v)) {}
  Campo(std::string_view n, const std::filesystem::path& v) : nome(n), valor(v.string()) {}

  bool operator==(const Campo&) const = default;
};

struct Registo {
  Nivel nivel;
  std::string alvo;
  std::string mensagem;
  std::vector<Campo> campos;
  std::chrono::system_clock::time_point quando;
};

// The value as a record line shows it (texts as they are, numbers in decimal).
std::string texto_valor(const ValorCampo& valor);

// The field of that name, or nullptr.
const ValorCampo* campo(const Registo& registo, std::string_view nome);

// True when some installed sink would take a record of this level and target, so a call
// site can skip building an expensive message.
bool ativo(Nivel nivel, std::string_view alvo);

// Hands a record to the sinks that admit it.
void registar(Nivel nivel, std::string_view alvo, std::string_view mensagem,
              std::initializer_list<Campo> campos = {});

inline void erro(std::string_view alvo, std::string_view mensagem,
                 std::initializer_list<Campo> campos = {}) {
  registar(Nivel::erro, alvo, mensagem, campos);
}
inline void aviso(std::string_view alvo, std::string_view mensagem,
                  std::initializer_list<Campo> campos = {}) {
  registar(Nivel::aviso, alvo, mensagem, campos);
}
inline void info(std::string_view alvo, std::string_view mensagem,
                 std::initializer_list<Campo> campos = {}) {
  registar(Nivel::info, alvo, mensagem, campos);
}
inline void depuracao(std::string_view alvo, std::string_view mensagem,
                      std::initializer_list<Campo> campos = {}) {
  registar(Nivel::depuracao, alvo, mensagem, campos);
}
inline void rastreio(std::string_view alvo, std::string_view mensagem,
                     std::initializer_list<Campo> campos = {}) {
  registar(Nivel::rastreio, alvo, mensagem, campos);
}

// ---- sinks (used by saida and captura) ----

struct Sumidouro {
  std::function<bool(Nivel, std::string_view alvo)> admite;
  std::function<void(const Registo&)> escrever;
};

// Adds a sink; the returned id removes it again.
std::uint64_t adicionar_sumidouro(std::shared_ptr<const Sumidouro> sumidouro);
void remover_sumidouro(std::uint64_t id);

}  // namespace pratovia::log
