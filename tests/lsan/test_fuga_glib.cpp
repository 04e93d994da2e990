// The leak checker sees a leak of ours that goes through GLib: the suppressions of the desktop
// libraries (tests/lsan.supp) name the functions where those libraries keep memory on purpose,
// so a block that our GLib main-loop callback took with g_malloc and dropped is reported.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

#if defined(PRATOVIA_SANITIZE)
constexpr bool COM_LSAN = true;
#else
constexpr bool COM_LSAN = false;
#endif

TEST(FugaGlib, AG_mallocLostInAMainLoopCallbackIsReportedDespiteTheSuppressions) {
  if (!COM_LSAN)
    GTEST_SKIP() << "LeakSanitizer runs in the sanitizer tree (PRATOVIA_SANITIZE=ON) only";
  const std::filesystem::path relatorio =
      std::filesystem::temp_directory_path() / ("fuga-glib-" + std::to_string(::getpid()) + ".txt");
  std::vector<std::string> ambiente;
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("LSAN_OPTIONS=")) ambiente.push_back(v);
  }
  // The options of the test command, with the report written to a file.
  ambiente.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=1");
  ambiente.push_back("LSAN_OPTIONS=suppressions=" + std::string(PRATOVIA_SUPRESSOES_LSAN) +
                     ":print_suppressions=1:log_path=" + relatorio.string());
  std::vector<char*> envp;
  for (auto& v : ambiente) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string programa = PRATOVIA_FUGA_GLIB;
  char* argv[] = {programa.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, programa.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int estado = 0;
  ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
  EXPECT_FALSE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << "the leak went unreported";

  // log_path adds the pid to the file name.
  const std::filesystem::path ficheiro = relatorio.string() + "." + std::to_string(pid);
  std::ifstream f(ficheiro);
  const std::string texto((std::istreambuf_iterator<char>(f)), {});
  std::filesystem::remove(ficheiro);
  EXPECT_NE(texto.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << texto;
  EXPECT_NE(texto.find("Direct leak of 12288 byte(s) in 3 object(s)"), std::string::npos) << texto;
  EXPECT_NE(texto.find("g_malloc"), std::string::npos) << texto;
  EXPECT_NE(texto.find("perder_bloco"), std::string::npos) << texto;
  EXPECT_NE(texto.find("g_main_loop_run"), std::string::npos) << texto;
}

}  // namespace
