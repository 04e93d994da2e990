// The program as `cmake --install` lays it out under a prefix of its own (with a space in it, as
// the launcher's quoting must carry one): the launcher passes desktop-file-validate, the icon is
// in the icon theme at every size of the group, and the installed copy, started outside the
// build tree with nothing pointing back there, shows its window on the console, writes an
// autostart entry that starts that copy, and finds a dashboard package put under the prefix.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/icone.hpp"
#include "tests/desktop/xvfb/programa.hpp"
#include "tests/desktop/xvfb/sessao_dbus.hpp"

namespace pratovia::desktop::teste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PRAZO = 90s;  // the sanitizer build starts slowly

bool tem(const fs::path& ficheiro, std::string_view texto) {
  return ler_ficheiro(ficheiro).find(texto) != std::string::npos;
}

// The first program of this name in the usual folders of programs.
std::optional<fs::path> ferramenta(const std::string& nome) {
  for (const char* pasta : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (const fs::path p = fs::path(pasta) / nome; ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Runs `argumentos` to its end; its exit code and what it wrote, or nothing when it does not end
// within the time.
std::optional<std::pair<int, std::string>> correr(const std::vector<std::string>& argumentos,
                                                  const fs::path& casa, std::string_view nome) {
  const fs::path saida = casa / (std::string(nome) + ".out");
  const fs::path erros = casa / (std::string(nome) + ".err");
  const pid_t pid = lancar_em_sessao(argumentos, {"PATH=/usr/local/bin:/usr/bin:/bin"}, saida,
                                     erros, std::nullopt, casa);
  const auto codigo = esperar_saida(pid, 120s);
  if (!codigo) return std::nullopt;
  return std::pair(*codigo, ler_ficheiro(saida) + ler_ficheiro(erros));
}

// Width and height from a PNG file's header chunk.
std::optional<std::pair<std::uint32_t, std::uint32_t>> lados_png(const fs::path& png) {
  const std::string dados = ler_ficheiro(png);
  if (dados.size() < 24 || dados.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      dados.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  const auto u32 = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(dados[i + k]);
    return v;
  };
  return std::pair(u32(16), u32(20));
}

bool dentro_de(const fs::path& caminho, const fs::path& pasta) {
  const auto [fim, _] = std::mismatch(pasta.begin(), pasta.end(), caminho.begin(), caminho.end());
  return fim == pasta.end();
}

// Every file the program and its web view's processes have mapped or open now that lies in the
// source or the build tree.
std::set<std::string> ficheiros_das_arvores(pid_t programa) {
  const fs::path fonte = fs::weakly_canonical(PRATOVIA_ARVORE_FONTE);
  const fs::path binaria = fs::weakly_canonical(PRATOVIA_ARVORE_BINARIA);
  std::vector<pid_t> pids{programa};
  for (const auto& v : processos_do_programa(programa)) pids.push_back(v.pid);
  std::set<std::string> achados;
  const auto ver = [&](pid_t pid, const std::string& caminho) {
    if (caminho.empty() || caminho.front() != '/') return;
    if (dentro_de(caminho, fonte) || dentro_de(caminho, binaria))
      achados.insert(std::to_string(pid) + ": " + caminho);
  };
  for (const pid_t pid : pids) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::istringstream mapas(ler_ficheiro(proc / "maps"));
    for (std::string linha; std::getline(mapas, linha);) {
      if (const auto barra = linha.find(" /"); barra != std::string::npos)
        ver(pid, linha.substr(barra + 1));
    }
    std::error_code ec;
    for (const fs::path& ligacao : {proc / "cwd", proc / "exe"})
      ver(pid, fs::read_symlink(ligacao, ec).string());
    for (fs::directory_iterator it(proc / "fd", ec), fim; !ec && it != fim; it.increment(ec))
      ver(pid, fs::read_symlink(it->path(), ec).string());
  }
  return achados;
}

std::string linha_exec(const fs::path& entrada) {
  std::istringstream texto(ler_ficheiro(entrada));
  for (std::string linha; std::getline(texto, linha);)
    if (linha.starts_with("Exec=")) return linha.substr(5);
  return {};
}

TEST(Instalado, TheInstalledProgramRunsFromItsPrefixWithTheBuildTreeOutOfItsWay) {
  adotar_orfaos();
  PastaTemporaria casa;
  const fs::path prefixo = casa.caminho() / "Pratovia instalado";

  // `cmake --install` of this build into an empty prefix of the test's own.
  const auto instalacao =
      correr({PRATOVIA_CMAKE, "--install", PRATOVIA_ARVORE_BINARIA, "--prefix", prefixo.string()},
             casa.caminho(), "instalacao");
  ASSERT_TRUE(instalacao) << "cmake --install did not end";
  ASSERT_EQ(instalacao->first, 0) << instalacao->second;

  const fs::path programa = prefixo / "bin" / "pratovia-desktop";
  const fs::path lancador = prefixo / "share" / "applications" / "ao.pratovia.desktop.desktop";
  const fs::path app = prefixo / "share" / "pratovia-desktop" / "app";
  EXPECT_EQ(::access(programa.c_str(), X_OK), 0) << programa;
  EXPECT_TRUE(fs::is_directory(app)) << "no place for the dashboard package";
  ASSERT_TRUE(fs::is_regular_file(lancador));
  EXPECT_EQ(linha_exec(lancador), "\"" + programa.string() + "\"");
  EXPECT_TRUE(tem(lancador, "\nIcon=ao.pratovia.desktop\n"));
  for (const std::uint32_t lado : manifesto::TAMANHOS_ICONE) {
    const std::string pasta = std::to_string(lado) + "x" + std::to_string(lado);
    const fs::path icone =
        prefixo / "share" / "icons" / "hicolor" / pasta / "apps" / "ao.pratovia.desktop.png";
    EXPECT_EQ(lados_png(icone), std::pair(lado, lado)) << icone;
  }

  const auto validador = ferramenta("desktop-file-validate");
  const auto validar = [&](const fs::path& entrada) {
    if (!validador) return;
    const auto r = correr({validador->string(), entrada.string()}, casa.caminho(), "validacao");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 0) << entrada << ":\n" << r->second;
    EXPECT_EQ(r->second, "") << entrada;  // no warning and no hint either
  };
  validar(lancador);

  // Started as the menu starts it: the installed path, a home folder of its own, no dashboard
  // setting, a working folder outside both trees; a session bus on which the test is the tray.
  const std::uint16_t porta = porta_livre();
  ASSERT_NE(porta, 0);
  auto ambiente = ambiente_programa(casa.caminho(), porta);
  ambiente.erase("PRATOVIA_APP");
  ambiente.erase("DASHBOARD_TESTE_MODO");
  // The console's own script has asked the program for its status: the page shows this address.
  ambiente["PRATOVIA_CLOUD_URL"] = "http://127.0.0.1:9/instalado";
  ambiente["PRATOVIA_CAPTURA_TEXTO"] = "http://127.0.0.1:9/instalado";
  {
    SessaoDbus sessao(casa.caminho());
    ASSERT_TRUE(sessao.pronta());
    ambiente["DBUS_SESSION_BUS_ADDRESS"] = sessao.endereco();
    const Processo p =
        lancar_copia(programa, casa.caminho(), ambiente, {}, casa.caminho(), "primeiro");
    ASSERT_TRUE(
        esperar_arranque(p, PRAZO, [&] { return tem(p.saida, "captura da janela guardada"); }));
    EXPECT_TRUE(tem(p.saida, "WARN bundle do dashboard não encontrado; a usar a consola local"));
    EXPECT_TRUE(tem(p.saida, "url=http://127.0.0.1:" + std::to_string(porta) + "/"))
        << ler_ficheiro(p.saida);
    EXPECT_FALSE(tem(p.saida, "não mostrou o texto esperado")) << ler_ficheiro(p.saida);
    EXPECT_TRUE(tem(casa.caminho() / "captura.txt", "Fila de sincronização"));
    EXPECT_EQ(estado_janela_x("Pratovia"), "IsViewable");
    EXPECT_EQ(ficheiros_das_arvores(p.pid), std::set<std::string>{});

    // "Iniciar com a sessão" from the tray: the entry starts this installed copy.
    const auto entrada_menu = sessao.esperar_entrada("Iniciar com a sessão", PRAZO);
    ASSERT_TRUE(entrada_menu) << onde_esta(p);
    ASSERT_TRUE(sessao.clicar(*entrada_menu));
    const fs::path autostart =
        casa.caminho() / ".config" / "autostart" / "ao.pratovia.desktop.desktop";
    ASSERT_TRUE(esperar_ate(20s, [&] { return fs::exists(autostart); })) << onde_esta(p);
    EXPECT_EQ(linha_exec(autostart), "\"" + programa.string() + "\" \"--minimizado\"");
    validar(autostart);

    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(esperar_saida(p.pid, 30s), 0) << ler_ficheiro(p.erros);
  }

  // A dashboard package put in the prefix's place is the one that runs.
  fs::copy(fs::path(TEST_SOURCE_DIR) / ".." / ".." / "support" / "dashboard", app,
           fs::copy_options::recursive);
  ambiente["DASHBOARD_TESTE_MODO"] = "nunca";
  ambiente.erase("PRATOVIA_CAPTURA_TEXTO");
  ambiente.erase("DBUS_SESSION_BUS_ADDRESS");  // the test's tray has gone with its bus
  {
    const Processo p =
        lancar_copia(programa, casa.caminho(), ambiente, {}, casa.caminho(), "segundo");
    ASSERT_TRUE(esperar_arranque(
        p, PRAZO, [&] { return tem(p.registo_dashboard, "cwd=" + (app / "server").string()); }));
    EXPECT_FALSE(tem(p.saida, "bundle do dashboard não encontrado"));
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(esperar_saida(p.pid, 30s), 0) << ler_ficheiro(p.erros);
  }
  restantes_apos(30s);

  if (!validador)
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/install-deps installs "
                    "desktop-file-utils): the launcher and the autostart entry were not validated";
}

}  // namespace
}  // namespace pratovia::desktop::teste
