#pragma once

// Acting as another account of the same computer, the way a second user of the till would:
// a forked child that switches to `nobody` (65534) before it touches the network. CI runs as
// root, so the switch works there; where it cannot (not root), a test fails under CI=true
// and is skipped elsewhere.
//
//   auto r = pedir_como_outra_conta(porta, "GET /api/fila HTTP/1.1\r\nHost: ...\r\n\r\n");
//   if (!r) PRATOVIA_SEM_OUTRA_CONTA(r.error());
//   EXPECT_EQ(r->estado, 403u);

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pratovia::testing {

inline constexpr uid_t UID_NOBODY = 65534;
inline constexpr gid_t GID_NOGROUP = 65534;

// What came back on a connection made as the other account.
struct RespostaCrua {
  unsigned estado = 0;  // 0: no status line
  std::string corpo;
  std::string bytes;  // all of it
};

// Connects to 127.0.0.1:porta as `nobody`, sends `pedido` and reads until the server closes
// (or 20 s pass). The error says why the account could not be switched or the connection made.
std::expected<RespostaCrua, std::string> pedir_como_outra_conta(std::uint16_t porta,
                                                                std::string_view pedido);

// A forked child that runs as `nobody`. `esperar` gives its exit status (0 for success), or
// why the account could not be switched.
struct FilhoOutraConta {
  pid_t pid = -1;
  std::expected<int, std::string> esperar();
};

// Starts `acao` in a forked child as `nobody`. `acao` runs in a child of a threaded process:
// keep it to system calls.
std::expected<FilhoOutraConta, std::string> iniciar_como_outra_conta(
    const std::function<int()>& acao);

// The same, waiting for the child's end.
std::expected<int, std::string> correr_como_outra_conta(const std::function<int()>& acao);

// A child as `nobody` that makes something (a connection, a listener) with `preparar`, says
// when it has, and keeps it until `largar`:
//
//   auto filho = reter_como_outra_conta([&] { return ::connect(...) == 0; });
//   if (!filho) PRATOVIA_SEM_OUTRA_CONTA(filho.error());
//   if (filho->esperar_pronto()) { ...look at it from here... }
//   auto saida = filho->largar();  // 0 when `preparar` succeeded (or what `ao_largar` gave)
class FilhoRetido {
 public:
  FilhoRetido(FilhoOutraConta filho, int pronto, int fim);
  FilhoRetido(FilhoRetido&& outro) noexcept;
  FilhoRetido& operator=(FilhoRetido&&) = delete;
  ~FilhoRetido();

  // True once the child has made it; false when it could not (it then ends).
  bool esperar_pronto();
  // Lets the child end and gives its exit status, or why the account could not be switched.
  std::expected<int, std::string> largar();

 private:
  FilhoOutraConta filho_;
  int pronto_ = -1;  // read end: a byte once the child is ready
  int fim_ = -1;     // write end: closed to let the child go
};

// `preparar` runs in the child after the switch, `ao_largar` (when given) once it is let go,
// its result the child's exit status: keep both to system calls.
std::expected<FilhoRetido, std::string> reter_como_outra_conta(
    const std::function<bool()>& preparar, const std::function<int()>& ao_largar = {});

// Gives `caminho` (a link itself, not what it points at) to `nobody`, as if that account had
// made it; false when this process may not (it is not root).
bool dar_a_outra_conta(const std::filesystem::path& caminho);

inline bool em_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace pratovia::testing

// A test that needs another account: fails under CI=true, skips elsewhere.
#define PRATOVIA_SEM_OUTRA_CONTA(porque)                                         \
  do {                                                                           \
    if (::pratovia::testing::em_ci()) FAIL() << "sem outra conta: " << (porque); \
    GTEST_SKIP() << "sem outra conta: " << (porque);                             \
  } while (0)
