// The built program under a private X server, in a temporary home: it starts, binds its port,
// opens the window "principal" on the start page (checked on a snapshot of the web view), hands
// a second launch to the running instance, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/instancia_unica.hpp"
#include "tests/core/server/portas.hpp"
#include "tests/desktop/xvfb/janela_x.hpp"
#include "tests/desktop/xvfb/programa.hpp"

namespace pratovia::desktop::teste {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PRAZO_ARRANQUE = 60s;  // the sanitizer build starts slowly
// The web view's own processes end once the program has gone; on a loaded machine that can take
// a while, and only a process still there at the end is a fault.
constexpr auto PRAZO_SAIDA_FILHOS = 30s;

bool tem(const fs::path& ficheiro, std::string_view texto) {
  return ler_ficheiro(ficheiro).find(texto) != std::string::npos;
}

struct Cor {
  int r, g, b;
};

// What the start page looks like: a dark navy page with the orange logo tile in the middle.
void verificar_pagina_inicial(const fs::path& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  const int largura = cairo_image_surface_get_width(s);
  const int altura = cairo_image_surface_get_height(s);
  EXPECT_GE(largura, 1024);
  EXPECT_GE(altura, 680);
  cairo_surface_flush(s);
  const unsigned char* dados = cairo_image_surface_get_data(s);
  const int passo = cairo_image_surface_get_stride(s);
  auto pixel = [&](int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, dados + y * passo + x * 4, 4);
    return Cor{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
               static_cast<int>(v & 0xff)};
  };
  std::set<std::uint32_t> cores;
  int laranjas = 0, marinhos = 0, total = 0;
  for (int y = 0; y < altura; y += 4) {
    for (int x = 0; x < largura; x += 4) {
      const Cor c = pixel(x, y);
      cores.insert(static_cast<std::uint32_t>(c.r << 16 | c.g << 8 | c.b));
      ++total;
      if (c.b > c.r && c.b > c.g && c.r < 80 && c.b < 140) ++marinhos;
      const bool centro = std::abs(x - largura / 2) < 160 && std::abs(y - altura / 2) < 200;
      if (centro && c.r > 200 && c.g > 100 && c.g < 190 && c.b < 130) ++laranjas;
    }
  }
  cairo_surface_destroy(s);
  EXPECT_GT(cores.size(), 50u) << "the snapshot is blank";
  EXPECT_GT(marinhos, total / 2) << "the page background is not the start page's navy";
  EXPECT_GT(laranjas, 20) << "the start page's orange logo is missing";
}

class Programa : public ::testing::Test {
 protected:
  void SetUp() override {
    adotar_orfaos();
    porta_ = porta_livre();
    ASSERT_NE(porta_, 0);
    ambiente_ = ambiente_programa(casa_.caminho(), porta_);
  }

  // Whatever a failed test left running is killed with it.
  void TearDown() override { restantes_apos(std::chrono::milliseconds(0)); }

  // The program answers GET /saude on its port.
  void esperar_porta(const Processo& p) {
    ASSERT_TRUE(
        esperar_arranque(p, PRAZO_ARRANQUE, [&] { return obter(porta_, "/saude").has_value(); }));
    auto saude = obter(porta_, "/saude");
    ASSERT_TRUE(saude);
    EXPECT_EQ(saude->first, 200);
    EXPECT_TRUE(
        tem(p.saida, "servidor local do Pratovia à escuta porta=" + std::to_string(porta_)));
  }

  void terminar_com_sigterm(const Processo& p) {
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    auto codigo = esperar_saida(p.pid, 20s);
    ASSERT_TRUE(codigo) << "still running 20 s after SIGTERM";
    EXPECT_EQ(*codigo, 0) << ler_ficheiro(p.erros);
    EXPECT_EQ(restantes_apos(PRAZO_SAIDA_FILHOS), std::vector<pid_t>{}) << "processes left behind";
    // The single-instance socket went with the program.
    EXPECT_FALSE(fs::exists(casa_.caminho() / "run" / "ao.pratovia.desktop.sock"));
  }

  PastaTemporaria casa_;
  std::uint16_t porta_ = 0;
  std::map<std::string, std::string> ambiente_;
};

TEST_F(Programa, StartsOnTheStartPageAndEndsCleanlyOnSigterm) {
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  esperar_porta(p);
  ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE,
                               [&] { return tem(p.saida, "captura da janela guardada"); }));
  EXPECT_TRUE(tem(p.saida, "url=pratovia://localhost/index.html"));
  EXPECT_EQ(estado_janela_x("Pratovia"), "IsViewable");
  // An http:// cloud address, unreachable as it is, is no wrong setting.
  EXPECT_FALSE(tem(p.saida, "não é um endereço http:// nem https://"));

  // Kept as the test's artefact.
  const fs::path artefacto = fs::path(TEST_BINARY_DIR) / "artefactos" / "janela-principal.png";
  fs::create_directories(artefacto.parent_path());
  fs::copy_file(casa_.caminho() / "captura.png", artefacto, fs::copy_options::overwrite_existing);
  verificar_pagina_inicial(artefacto);

  const fs::path dados = casa_.caminho() / ".local/share/ao.pratovia.desktop";
  EXPECT_TRUE(fs::exists(dados / "pratovia.zorv"));
  EXPECT_EQ(ler_ficheiro(dados / "versao-webview.txt"), "0.5.0");
  // The web view keeps its disk cache where the clean-up looks for it.
  EXPECT_TRUE(fs::exists(dados / "EBWebView" / "Default"));

  terminar_com_sigterm(p);
}

TEST_F(Programa, WithoutADashboardPackageTheWindowShowsTheConsoleAndTheServerKeepsAnswering) {
  const fs::path vazio = casa_.caminho() / "sem-pacote";
  fs::create_directories(vazio);
  ambiente_["PRATOVIA_APP"] = vazio.string();
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  esperar_porta(p);
  ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE,
                               [&] { return tem(p.saida, "captura da janela guardada"); }));
  EXPECT_TRUE(tem(p.saida, "WARN bundle do dashboard não encontrado; a usar a consola local"));
  EXPECT_TRUE(tem(p.saida, "url=http://127.0.0.1:" + std::to_string(porta_) + "/"))
      << ler_ficheiro(p.saida);
  // The console page polls the API every 5 s; the server keeps answering everyone else.
  for (int i = 0; i < 8; ++i) {
    auto saude = obter(porta_, "/saude");
    ASSERT_TRUE(saude) << "GET /saude unanswered " << i << " s after the console loaded";
    EXPECT_EQ(saude->first, 200);
    std::this_thread::sleep_for(1s);
  }
  auto consola = obter(porta_, "/");
  ASSERT_TRUE(consola);
  EXPECT_EQ(consola->first, 200);
  terminar_com_sigterm(p);
}

TEST_F(Programa, TheFirstStartOfANewVersionClearsTheWebViewsDiskCache) {
  const fs::path dados = casa_.caminho() / ".local/share/ao.pratovia.desktop";
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE,
                               [&] { return tem(p.saida, "captura da janela guardada"); }));
  terminar_com_sigterm(p);
  const fs::path cache = dados / "EBWebView" / "Default" / "Cache";
  ASSERT_TRUE(fs::is_directory(cache)) << "the web view keeps no disk cache there";
  EXPECT_FALSE(tem(p.saida, "cache do WebView2 limpa"));  // nothing to clear at the first start

  // An older version's marker: the next start deletes the cache folder WebKitGTK made.
  std::ofstream(dados / "versao-webview.txt") << "0.4.2";
  const Processo novo = lancar(ambiente_, {}, casa_.caminho(), "novo");
  ASSERT_TRUE(esperar_arranque(novo, PRAZO_ARRANQUE,
                               [&] { return tem(novo.saida, "captura da janela guardada"); }));
  EXPECT_TRUE(
      tem(novo.saida, "INFO cache do WebView2 limpa (nova versão) alvo=\"" + cache.string() + "\""))
      << ler_ficheiro(novo.saida);
  EXPECT_EQ(ler_ficheiro(dados / "versao-webview.txt"), "0.5.0");
  terminar_com_sigterm(novo);
}

TEST_F(Programa, ASecondLaunchExitsAtOnceAndBringsTheFirstWindowForward) {
  // A tray to start hidden into (with none, the window starts iconified instead).
  EcraX ecra;
  ASSERT_TRUE(ecra.tomar_bandeja_xembed());
  const Processo p = lancar(ambiente_, {"--minimizado"}, casa_.caminho(), "primeiro");
  esperar_porta(p);
  // The hidden window has loaded its page (its snapshot may fail while hidden).
  ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE, [&] {
    return tem(p.saida, "captura da janela guardada") ||
           tem(p.saida, "não foi possível guardar a captura");
  }));
  EXPECT_NE(estado_janela_x("Pratovia"), "IsViewable");

  const auto antes = std::chrono::steady_clock::now();
  const Processo segundo = lancar(ambiente_, {"--minimizado"}, casa_.caminho(), "segundo");
  auto codigo = esperar_saida(segundo.pid, 10s);
  ASSERT_TRUE(codigo) << "the second launch did not end";
  EXPECT_EQ(*codigo, 0) << ler_ficheiro(segundo.erros);
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 5s);
  EXPECT_EQ(ler_ficheiro(segundo.saida), "");  // it opened nothing and said nothing

  EXPECT_TRUE(esperar_ate(10s, [] { return estado_janela_x("Pratovia") == "IsViewable"; }));
  terminar_com_sigterm(p);
}

// A connection held open by a client, as the dashboard in the window keeps one: one request
// answered, then left idle until the other side closes.
class LigacaoMantida {
 public:
  explicit LigacaoMantida(std::uint16_t porta)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limite{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(porta);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string pedido =
        "GET /saude HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) + "\r\n\r\n";
    if (::send(fd_, pedido.data(), pedido.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(pedido.size()))
      return;
    // The answer of /saude is small and ends with its JSON object.
    std::string recebido;
    char b[512];
    while (!(recebido.find("\r\n\r\n") != std::string::npos && recebido.ends_with("}"))) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return;
      recebido.append(b, static_cast<std::size_t>(n));
    }
    respondida_ = recebido.starts_with("HTTP/1.1 200") &&
                  recebido.find("Connection: close") == std::string::npos;
  }
  ~LigacaoMantida() { ::close(fd_); }

  bool respondida() const { return respondida_; }
  // True once the other side has closed (within 20 s).
  bool fechada_pelo_outro() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool respondida_ = false;
};

// The program's side of a kept connection closes first when it ends, quit or killed, and waits
// in TIME_WAIT: a start right after still binds the same port, every time.
TEST_F(Programa, AStartRightAfterTheLastOneEndedBindsTheSamePort) {
  const std::string escuta = "servidor local do Pratovia à escuta porta=";
  int corrida = 0;
  for (const int sinal : {SIGTERM, SIGTERM, SIGKILL, SIGKILL, 0}) {
    SCOPED_TRACE("run " + std::to_string(corrida));
    const Processo p =
        lancar(ambiente_, {}, casa_.caminho(), "corrida-" + std::to_string(corrida++));
    ASSERT_TRUE(esperar_arranque(p, PRAZO_ARRANQUE, [&] { return tem(p.saida, escuta); }));
    ASSERT_TRUE(tem(p.saida, escuta + std::to_string(porta_))) << ler_ficheiro(p.saida);
    if (sinal == 0) {
      terminar_com_sigterm(p);
      break;
    }
    std::optional<LigacaoMantida> mantida;
    mantida.emplace(porta_);
    ASSERT_TRUE(mantida->respondida());
    ASSERT_EQ(::kill(p.pid, sinal), 0);
    auto codigo = esperar_saida(p.pid, 20s);
    ASSERT_TRUE(codigo) << "still running 20 s after signal " << sinal;
    EXPECT_EQ(*codigo, sinal == SIGTERM ? 0 : 128 + SIGKILL) << ler_ficheiro(p.erros);
    EXPECT_TRUE(mantida->fechada_pelo_outro());
    mantida.reset();
    EXPECT_TRUE(testing::esperar_time_wait(porta_));
    EXPECT_EQ(testing::ligar_simples(false, porta_), EADDRINUSE) << "nothing holds the port";
    EXPECT_EQ(restantes_apos(PRAZO_SAIDA_FILHOS), std::vector<pid_t>{}) << "processes left behind";
  }
}

// Another process holds the instance lock and never answers on the socket (a hung instance,
// say): the launch waits for it, then ends with the start error instead of a silent exit 0.
TEST_F(Programa, ALaunchThatNobodyAnswersWhileTheLockIsHeldEndsWithTheStartError) {
  const fs::path trinco = casa_.caminho() / "run" / "ao.pratovia.desktop.lock";
  const int fd = ::open(trinco.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  auto codigo = esperar_saida(p.pid, plataforma::PRAZO_INSTANCIA_A_SAIR + PRAZO_ARRANQUE);
  ::close(fd);
  ASSERT_TRUE(codigo) << onde_esta(p);
  EXPECT_EQ(*codigo, 101);
  EXPECT_EQ(ler_ficheiro(p.erros),
            "falha ao arrancar o Pratovia Desktop: Instancia(\"outra instância tem o trinco e "
            "não responde\")\n");
  EXPECT_FALSE(obter(porta_, "/saude").has_value());
  EXPECT_EQ(restantes_apos(PRAZO_SAIDA_FILHOS), std::vector<pid_t>{});
}

TEST_F(Programa, ADataFolderThatCannotBeMadeEndsStartUpWithTheSetUpMessage) {
  // The data home is a plain file: the store's folder cannot be made below it.
  std::ofstream(casa_.caminho() / "ficheiro") << "x";
  ambiente_["XDG_DATA_HOME"] = (casa_.caminho() / "ficheiro").string();
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  auto codigo = esperar_saida(p.pid, PRAZO_ARRANQUE);
  ASSERT_TRUE(codigo);
  EXPECT_EQ(*codigo, 101);
  EXPECT_EQ(ler_ficheiro(p.erros),
            "Failed to setup app: não foi possível criar a pasta de dados " +
                (casa_.caminho() / "ficheiro" / "ao.pratovia.desktop").string() +
                ": Not a directory\n");
  EXPECT_FALSE(obter(porta_, "/saude").has_value());
  EXPECT_EQ(restantes_apos(PRAZO_SAIDA_FILHOS), std::vector<pid_t>{});
}

TEST_F(Programa, AllTenPortsTakenEndStartUpAfterTheStoreWithoutAWindow) {
  std::vector<int> ocupadas;
  for (int i = 0; i < 10; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(porta_ + i));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ocupadas.push_back(fd);
  }
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  auto codigo = esperar_saida(p.pid, PRAZO_ARRANQUE);
  for (int fd : ocupadas) ::close(fd);
  ASSERT_TRUE(codigo);
  EXPECT_EQ(*codigo, 101);
  const std::string inicio =
      "Failed to setup app: não foi possível abrir o servidor local nas portas " +
      std::to_string(porta_) + "–" + std::to_string(porta_ + 9) + ": ";
  EXPECT_TRUE(ler_ficheiro(p.erros).starts_with(inicio)) << ler_ficheiro(p.erros);
  EXPECT_TRUE(fs::exists(casa_.caminho() / ".local/share/ao.pratovia.desktop/pratovia.zorv"));
  EXPECT_FALSE(tem(p.saida, "captura da janela"));
  EXPECT_EQ(restantes_apos(PRAZO_SAIDA_FILHOS), std::vector<pid_t>{});
}

TEST_F(Programa, WithoutADisplayTheShellCannotBeBuilt) {
  ambiente_["DISPLAY"] = "";
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  auto codigo = esperar_saida(p.pid, PRAZO_ARRANQUE);
  ASSERT_TRUE(codigo);
  EXPECT_EQ(*codigo, 101);
  EXPECT_TRUE(ler_ficheiro(p.erros).starts_with("falha ao arrancar o Pratovia Desktop: "))
      << ler_ficheiro(p.erros);
  EXPECT_FALSE(fs::exists(casa_.caminho() / ".local/share/ao.pratovia.desktop"));
}

TEST_F(Programa, ACloudAddressThatIsNotAUrlIsKeptAndTheStartWarnsThatOperationsWait) {
  ambiente_["PRATOVIA_CLOUD_URL"] = "127.0.0.1:1";
  const Processo p = lancar(ambiente_, {}, casa_.caminho(), "primeiro");
  esperar_porta(p);
  EXPECT_TRUE(
      tem(p.saida,
          " WARN PRATOVIA_CLOUD_URL=\"127.0.0.1:1\" não é um endereço http:// nem https://: "
          "as operações ficam à espera\n"))
      << ler_ficheiro(p.saida);

  // Kept as given and shown by the status; never reachable, so an operation waits.
  const auto estado = obter(porta_, "/api/estado");
  ASSERT_TRUE(estado);
  ASSERT_EQ(estado->first, 200);
  const auto resumo = nlohmann::json::parse(estado->second);
  EXPECT_EQ(resumo.at("cloud_url"), "127.0.0.1:1");
  EXPECT_EQ(resumo.at("online"), false);
  const auto posta = pedir(porta_, "POST", "/api/enfileirar",
                           R"({"tipo":"criar","rota":"/pedidos"})", 2s, "application/json");
  ASSERT_TRUE(posta);
  EXPECT_EQ(posta->first, 201);
  // The worker's own pass at start may still hold the guard: that answer is "já em curso".
  nlohmann::json resultado;
  ASSERT_TRUE(esperar_ate(20s, [&] {
    const auto passagem = pedir(porta_, "POST", "/api/sincronizar", {}, 10s);
    if (!passagem || passagem->first != 200) return false;
    resultado = nlohmann::json::parse(passagem->second);
    return resultado.at("mensagem") != "Sincronização já em curso.";
  })) << resultado.dump();
  EXPECT_EQ(resultado.at("online"), false);
  EXPECT_EQ(resultado.at("restantes"), 1);
  terminar_com_sigterm(p);
}

}  // namespace
}  // namespace pratovia::desktop::teste
