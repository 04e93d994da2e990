// Children started through the program-long thread: they get the standard three descriptors
// and nothing else of ours.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/processo_filho.hpp"

namespace pratovia::plataforma {
namespace {

namespace fs = std::filesystem;

TEST(ProcessoFilho, OFilhoNaoHerdaOsDescritoresDoPrograma) {
  const fs::path pasta =
      fs::temp_directory_path() / ("processo-filho-" + std::to_string(::getpid()));
  fs::create_directories(pasta);
  // Opened the way a library might: without close-on-exec.
  const int herdavel = ::open((pasta / "aberto").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(herdavel, 3);

  DescricaoProcesso d;
  d.programa = "/bin/sh";
  d.argumentos = {"-c", "ls /proc/$$/fd"};
  d.registo = pasta / "saida.log";
  auto filho = iniciador_processos()->iniciar(d);
  ASSERT_TRUE(filho.has_value()) << filho.error();
  (*filho)->esperar();

  std::ifstream in(pasta / "saida.log");
  std::stringstream lidos;
  lidos << in.rdbuf();
  std::istringstream linhas(lidos.str());
  std::string linha;
  int n = 0;
  while (std::getline(linhas, linha)) {
    ++n;
    EXPECT_TRUE(linha == "0" || linha == "1" || linha == "2") << "herdado: " << linha;
  }
  EXPECT_EQ(n, 3) << lidos.str();
  ::close(herdavel);
  fs::remove_all(pasta);
}

}  // namespace
}  // namespace pratovia::plataforma
