/*
 * Replaces the desktop opener and the environment before the server is built, an order that rests
 * on the fixture's member declarations. Destruction runs the other way, so the server is gone
 * before the old environment returns.
 */
#pragma once

// The running server with a recording desktop opener and a temporary HOME whose XDG Documents
// folder is "Documentos".

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/core/server/fixture.hpp"
#include "tests/support/abridor_gravador.hpp"

namespace pratovia::testing {

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string ler(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// A temporary HOME whose XDG Documents folder is "Documentos".
class CasaTemporaria {
 public:
  CasaTemporaria() {
    for (const char* n : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(n);
      // An empty optional records that the variable was not set, so the destructor removes it
      // instead of leaving it empty.
      antigos_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", pasta_.caminho().c_str(), 1);
    // Set as well because it takes precedence over the .config folder under HOME.
    setenv("XDG_CONFIG_HOME", (pasta_.caminho() / ".config").c_str(), 1);
    std::filesystem::create_directories(pasta_.caminho() / ".config");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(pasta_.caminho() / ".config" / "user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";
  }
  ~CasaTemporaria() {
    for (const auto& [n, v] : antigos_) {
      if (v)
        setenv(n.c_str(), v->c_str(), 1);
      else
        unsetenv(n.c_str());
    }
  }
  std::filesystem::path programa() const { return pasta_.caminho() / "Documentos" / "Pratovia"; }
  std::filesystem::path faturas() const { return programa() / "Faturas"; }
  const std::filesystem::path& casa() const { return pasta_.caminho(); }

 private:
  PastaTemporaria pasta_;
  std::vector<std::pair<std::string, std::optional<std::string>>> antigos_;
};

class RotasExterior : public ::testing::Test {
 protected:
  std::shared_ptr<AbridorGravador> gravador = std::make_shared<AbridorGravador>();
  AbridorInstalado instalado{gravador};
  CasaTemporaria casa;
  ServidorTeste s;
};

}  // namespace pratovia::testing
