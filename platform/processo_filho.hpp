#pragma once

// Child processes tied to the program's life: each runs in its own process group and gets
// SIGKILL when the program ends (PR_SET_PDEATHSIG). The signal fires when the thread that
// forked the child ends, so every fork happens on one thread that lives as long as the
// program.
//
//   DescricaoProcesso d{.programa = raiz / "runtime/node", .argumentos = {script}, ...};
//   auto filho = iniciador->iniciar(d);   // the running child, or the start's error text
//   filho->terminar(); filho->esperar();  // kill the whole group, then reap

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <expected>

namespace pratovia::plataforma {

struct DescricaoProcesso {
  std::filesystem::path programa;
  std::vector<std::string> argumentos;  // after the program's own name
  std::filesystem::path pasta_trabalho;
  // Added to the program's own environment; a variable of the same name is replaced.
  std::vector<std::pair<std::string, std::string>> ambiente;
  // Standard output and error are appended to this file; the null device when it cannot be
  // opened. Standard input is always the null device.
  std::optional<std::filesystem::path> registo;
};

// How a child ended: its exit code, or the signal that ended it.
struct FimProcesso {
  std::optional<int> codigo;
  std::optional<int> sinal;
};

class Processo {
 public:
  virtual ~Processo() = default;
  virtual int pid() const = 0;
  // SIGKILL to the child's process group; harmless when it has already ended.
  virtual void terminar() = 0;
  // Waits for the child to end and reaps it (once; later calls return at once).
  virtual void esperar() = 0;
  // Waits for the child to end without reaping it, so that terminar() stays safe (its pid is
  // not reused) and esperar() still reaps; may run beside both on another thread.
  virtual FimProcesso aguardar_fim() = 0;
};

class IniciadorProcessos {
 public:
  virtual ~IniciadorProcessos() = default;
  virtual std::expected<std::unique_ptr<Processo>, std::string> iniciar(
      const DescricaoProcesso& descricao) = 0;
};

// The real one: forks on the program-long thread, execs the program.
std::shared_ptr<IniciadorProcessos> iniciador_processos();

}  // namespace pratovia::plataforma
