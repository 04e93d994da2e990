#pragma once

// The built program as a whole: started in a temporary home under the test's X server, with
// a cloud address of the test's choosing, a short sync interval, and (optionally) a private
// session bus for its tray and notifications; driven over its local HTTP API.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/desktop/fixture.hpp"
#include "tests/desktop/xvfb/programa.hpp"
#include "tests/e2e/xvfb/cliente_http.hpp"

namespace pratovia::e2e {

using desktop::teste::PastaTemporaria;
using desktop::teste::Processo;

// The sanitizer build starts and runs several times slower.
#ifdef PRATOVIA_SANITIZE
inline constexpr bool SOB_SANITIZER = true;
#else
inline constexpr bool SOB_SANITIZER = false;
#endif

inline constexpr auto PRAZO_ARRANQUE = std::chrono::seconds(60);
// How long what the program started may take to end after it (a bound, not a wait).
inline constexpr auto PRAZO_SOBREVIVENTES = std::chrono::seconds(30);

struct OpcoesPrograma {
  std::string cloud_url;
  int intervalo_segundos = 5;
  std::string barramento;  // session bus address; empty: none (notifications fail at once)
  bool minimizado = false;
  std::map<std::string, std::string> extra;  // further environment variables
};

// A process that outlived the program that started it.
struct Sobrevivente {
  pid_t pid = 0;
  std::string nome;  // its command name (/proc/<pid>/comm)
  bool operator==(const Sobrevivente&) const = default;
};
void PrintTo(const Sobrevivente& s, std::ostream* os);

class ProgramaE2E {
 public:
  ProgramaE2E(const std::filesystem::path& casa, OpcoesPrograma opcoes);
  ~ProgramaE2E();  // kills what is still running
  ProgramaE2E(const ProgramaE2E&) = delete;
  ProgramaE2E& operator=(const ProgramaE2E&) = delete;

  // Starts the program on a fresh free port and waits until GET /saude answers; false (with
  // the program's output in `diagnostico()`) when it does not come up.
  bool iniciar(std::string_view nome = "programa");
  void matar();     // SIGKILL, then reaps it
  bool terminar();  // SIGTERM; true when it ended with 0
  bool vivo() const;

  // What the program started and is still running `prazo` after the program ended (at once
  // when nothing is): the processes of its session other than itself (it starts in a session of
  // its own, which its children keep unless they leave it), zombies left out. Those still
  // there are killed. Call it after terminar() or matar(). Processes named in `do_utilizador`
  // (what the program opened for the user, which is theirs to keep) are neither waited for
  // nor returned.
  std::vector<Sobrevivente> sobreviventes(std::chrono::milliseconds prazo,
                                          const std::set<std::string>& do_utilizador = {}) const;

  std::uint16_t porta() const { return porta_; }
  const Processo& processo() const { return processo_; }
  std::string saida() const;
  std::string diagnostico() const;
  std::filesystem::path pasta_dados() const;

  std::optional<RespostaHttp> pedir(std::string_view metodo, std::string_view alvo,
                                    std::string_view corpo = {},
                                    const std::vector<std::string>& extra = {}) const;
  // POST /api/enfileirar; the reply.
  std::optional<RespostaHttp> enfileirar(const nlohmann::json& operacao) const;
  // GET /api/estado as JSON (nothing when it fails).
  std::optional<nlohmann::json> estado() const;
  // GET /api/fila with this query, as JSON.
  std::optional<nlohmann::json> fila(std::string_view consulta) const;

 private:
  std::filesystem::path casa_;
  OpcoesPrograma opcoes_;
  std::uint16_t porta_ = 0;
  Processo processo_;
  bool a_correr_ = false;
};

// "local_" and 32 hexadecimal digits made from `n`.
std::string id_local(std::uint64_t n);

}  // namespace pratovia::e2e
