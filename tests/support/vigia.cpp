/*
 * Ends a test process that hangs, after printing where its threads stand. A Vigia's thread waits
 * for the destructor's signal or the deadline; at the deadline it runs the caller's hook, builds
 * the report from /proc and a gdb child process, and exits with status 1.
 */
#include "tests/support/vigia.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pratovia::testing {

namespace {

// Gives an empty string when the file cannot be read, as when a thread ends during the listing.
std::string ler(const std::filesystem::path& caminho) {
  std::ifstream f(caminho);
  std::stringstream s;
  s << f.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

std::string saida_de(const std::string& comando) {
  std::string texto;
  FILE* p = ::popen(comando.c_str(), "r");
  if (!p) return "(" + comando + " did not start)\n";
  std::array<char, 4096> bloco;
  while (std::fgets(bloco.data(), bloco.size(), p)) texto += bloco.data();
  ::pclose(p);
  return texto;
}

}  // namespace

std::string fios_e_pilhas(pid_t pid) {
  std::string texto;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), fim;
       !ec && it != fim; it.increment(ec)) {
    const std::string estado = ler(it->path() / "stat");
    // The thread name sits in parentheses and may itself contain ')', so the last one counts: in
    // "12 (a) b) S" it is at 8 and the state at 10.
    const auto fecho = estado.rfind(')');
    const char letra =
        fecho != std::string::npos && fecho + 2 < estado.size() ? estado[fecho + 2] : '?';
    texto += fmt::format("  {} {} {} {}\n", it->path().filename().string(),
                         ler(it->path() / "comm"), letra, ler(it->path() / "wchan"));
  }
  // gdb is stopped after 90 seconds, and killed 5 later if needed, so the report cannot hang in
  // turn.
  texto += "--- stacks (gdb)\n";
  texto +=
      saida_de(fmt::format("timeout -k 5 90 gdb -p {} -batch -nx -q -ex 'set pagination off' "
                           "-ex 'thread apply all bt' </dev/null 2>&1",
                           pid));
  return texto;
}

std::string onde_estao_os_fios() {
  const pid_t pid = ::getpid();
  return fmt::format("pid {}; its threads (state, wait channel):\n", pid) + fios_e_pilhas(pid);
}

Vigia::Vigia(std::string o_que, std::chrono::milliseconds prazo, std::function<void()> antes) {
  fio_ = std::thread([this, o_que = std::move(o_que), prazo, antes = std::move(antes)] {
    std::unique_lock lock(guarda_);
    // On timeout the lock stays held until the exit, so a block that ends late still fails.
    if (acabou_.wait_for(lock, prazo, [this] { return fim_; })) return;
    if (antes) antes();
    const std::string onde = onde_estao_os_fios();
    std::fprintf(stderr, "\nwatchdog: %s did not end within %lld ms: the test fails\n%s\n",
                 o_que.c_str(), static_cast<long long>(prazo.count()), onde.c_str());
    std::fflush(stderr);
    // Skips static destructors and exit handlers, which could block on the stuck threads.
    std::_Exit(1);
  });
}

Vigia::~Vigia() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the thread's check
    // and its wait.
    std::lock_guard lock(guarda_);
    fim_ = true;
  }
  acabou_.notify_all();
  fio_.join();
}

}  // namespace pratovia::testing
