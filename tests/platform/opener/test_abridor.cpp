#include "platform/abridor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace pratovia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in `xdg-open` first in PATH that writes its arguments, one per line, to a file, and
// a session bus address where no bus listens (unless a test sets another).
class AbridorReal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    pasta = fs::temp_directory_path() / ("pratovia-abridor-" + std::to_string(rd()));
    fs::create_directories(pasta / "bin");
    registo = pasta / "argv.txt";
    const fs::path script = pasta / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (pasta / "tmp.txt").string() << "'\n"
                          << "mv '" << (pasta / "tmp.txt").string() << "' '" << registo.string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    guardar("PATH", (pasta / "bin").string() + ":" + std::getenv("PATH"));
    guardar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (pasta / "sem-bus").string());
  }
  void TearDown() override {
    for (const auto& [nome, valor] : antigos) {
      if (valor)
        setenv(nome.c_str(), valor->c_str(), 1);
      else
        unsetenv(nome.c_str());
    }
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
  void guardar(const std::string& nome, const std::string& valor) {
    const char* antes = std::getenv(nome.c_str());
    antigos.emplace_back(nome, antes ? std::optional<std::string>(antes) : std::nullopt);
    setenv(nome.c_str(), valor.c_str(), 1);
  }
  // The arguments the stand-in received, once it has run.
  std::optional<std::string> argumentos() {
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(registo)) {
        std::stringstream s;
        s << std::ifstream(registo).rdbuf();
        fs::remove(registo);
        return s.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  fs::path pasta;
  fs::path registo;
  std::vector<std::pair<std::string, std::optional<std::string>>> antigos;
};

TEST_F(AbridorReal, TheTargetReachesTheOpenerAsOneArgument) {
  auto a = criar_abridor_sistema();
  ASSERT_TRUE(a->abrir("https://pratovia.ao/a b?c=$(id)&d=`id`;e"));
  EXPECT_EQ(argumentos(), "https://pratovia.ao/a b?c=$(id)&d=`id`;e\n");
  // A name that would read as an option is made a relative path.
  ASSERT_TRUE(a->abrir("-nome"));
  EXPECT_EQ(argumentos(), "./-nome\n");
}

TEST_F(AbridorReal, AMissingOpenerIsProgramNotFound) {
  auto a = criar_abridor_sistema({.programa = "pratovia-sem-este-programa"});
  auto r = a->abrir("https://pratovia.ao");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "program not found");
  const fs::path nao_executavel = pasta / "bin" / "nao-executavel";
  std::ofstream(nao_executavel) << "x";
  auto b = criar_abridor_sistema({.programa = nao_executavel.string()});
  auto r2 = b->abrir("x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Permission denied (os error 13)");
}

TEST_F(AbridorReal, WithoutAFileManagerOnTheBusTheFolderIsOpened) {
  auto a = criar_abridor_sistema();
  const fs::path ficheiro = pasta / "Faturas" / "fatura 1.pdf";
  ASSERT_TRUE(a->mostrar_item(ficheiro));
  EXPECT_EQ(argumentos(), (pasta / "Faturas").string() + "\n");
}

}  // namespace
}  // namespace pratovia
