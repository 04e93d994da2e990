/*
 * Finds the dashboard package, runs its server as a child process and points the window at it or
 * at the local console. A detached thread does the blocking work: it picks a port, starts the
 * child, probes until the port answers, checks who is listening, records port and process in
 * `Ponte`, navigates, then waits for the child's end. When a step fails the window gets the
 * console, and a child already started is ended and waited for first. `Ponte` guards process and
 * port with separate locks; where both are held, the process lock comes first.
 */
#include "desktop/painel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "core/log/log.hpp"
#include "core/texto.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/ponte.hpp"
#include "platform/dono_escuta.hpp"

// Set by the build (desktop/CMakeLists.txt).
#ifndef PRATOVIA_PASTA_COMPILACAO
#define PRATOVIA_PASTA_COMPILACAO "."
#endif
#ifndef PRATOVIA_PASTA_PROGRAMA
#define PRATOVIA_PASTA_PROGRAMA "."
#endif
#ifndef PRATOVIA_DADOS_INSTALADOS
#define PRATOVIA_DADOS_INSTALADOS "../share/pratovia-desktop"
#endif

namespace pratovia::desktop {
namespace {

constexpr std::string_view ALVO = "pratovia_desktop";

// The error code overload makes an unreadable or missing path count as no package instead of
// throwing.
bool tem_servidor(const std::filesystem::path& raiz) {
  std::error_code ec;
  return std::filesystem::is_regular_file(raiz / "server" / "server.js", ec);
}

// A socket closed when it goes out of scope.
struct Tomada {
  int fd = -1;
  explicit Tomada(int f) : fd(f) {}
  ~Tomada() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t porta) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Tests a port by really listening on it, then frees it on return, so the answer holds only for
// that moment. Port 0 lets the kernel choose, which is why the number is read back from the
// socket.
std::optional<std::uint16_t> ouvir_e_largar(std::uint16_t porta) {
  Tomada t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (t.fd < 0) return std::nullopt;
  auto a = loopback(porta);
  if (::bind(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  if (::listen(t.fd, 1) != 0) return std::nullopt;
  socklen_t n = sizeof a;
  if (::getsockname(t.fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return std::nullopt;
  return ntohs(a.sin_port);
}

// A port of the system's choice lies in the range the kernel also takes the probe's own local
// port from. When nothing listens there yet, the probe can be given that very port and connect
// to itself (TCP's simultaneous open): that is nobody answering.
bool ligada_a_si_mesma(int fd, const sockaddr_in& destino) {
  sockaddr_in local{};
  socklen_t n = sizeof local;
  // If the local address cannot be read, the probe counts as unanswered and the caller simply
  // tries again.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) return true;
  return local.sin_port == destino.sin_port && local.sin_addr.s_addr == destino.sin_addr.s_addr;
}

bool ligar_uma_vez(std::uint16_t porta, std::chrono::milliseconds limite) {
  Tomada t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (t.fd < 0) return false;
  auto a = loopback(porta);
  // The socket does not block, so a connection still in progress is waited for with a limit. A
  // timeout gives 0 from poll and a failure gives -1; both end the probe.
  if (::connect(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{t.fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limite.count())) != 1) return false;
    int erro = 0;
    socklen_t n = sizeof erro;
    // A socket also becomes writable when its connection was refused; SO_ERROR tells the two
    // apart.
    if (::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &erro, &n) != 0 || erro != 0) return false;
  }
  return !ligada_a_si_mesma(t.fd, a);
}

std::string endereco_consola(std::uint16_t porta_servidor) {
  return fmt::format("http://127.0.0.1:{}", porta_servidor);
}

void navegar(const Aplicacao& app, const std::shared_ptr<plataforma::Janela>& janela,
             const std::string& endereco) {
  auto url = boost::urls::parse_absolute_uri(endereco);
  if (!url) {
    log::aviso(ALVO, MENSAGEM_ENDERECO_INVALIDO, {{"erro", url.error().message()}});
    return;
  }
  // The parsed URL is only a view into `endereco`, and the closure may run after that string is
  // gone, so it carries its own copy.
  bool publicada = app.publicar([janela, destino = std::string(url->buffer())] {
    if (auto r = janela->navegar(destino); !r) {
      log::aviso(ALVO, MENSAGEM_NAVEGACAO_FALHOU, {{"erro", r.error()}});
    }
  });
  if (!publicada) {
    log::aviso(ALVO, MENSAGEM_NAVEGACAO_FALHOU, {{"erro", "o ciclo de eventos terminou"}});
  }
}

}  // namespace

PastasConstrucao pastas_construcao() {
  return {PRATOVIA_PASTA_PROGRAMA, PRATOVIA_PASTA_COMPILACAO, PRATOVIA_DADOS_INSTALADOS};
}

std::vector<std::filesystem::path> locais_pacote(
    const std::optional<std::filesystem::path>& programa, const PastasConstrucao& construcao) {
  std::vector<std::filesystem::path> locais;
  if (!programa) return locais;
  const auto pasta = programa->parent_path();
  locais.push_back(pasta / "app");
  // A program in /usr/bin with the default data folder gives /usr/share/pratovia-desktop/app, the
  // ".." being resolved on the text alone.
  locais.push_back((pasta / construcao.dados_instalados / "app").lexically_normal());
  // The same folder, not the same path: the build tree may be reached through a link.
  std::error_code ec;
  // When either folder does not exist, this is false and the source tree is left out.
  if (std::filesystem::equivalent(pasta, construcao.programa, ec))
    locais.push_back(construcao.fonte / "app");
  return locais;
}

std::optional<std::filesystem::path> procurar_pacote(
    const std::optional<std::string>& valor_ambiente,
    const std::vector<std::filesystem::path>& locais) {
  // A variable that names a folder without the server file does not stop the search; it goes on
  // with `locais`.
  if (valor_ambiente && utf8_valido(*valor_ambiente) && tem_servidor(*valor_ambiente))
    return std::filesystem::path(*valor_ambiente);
  for (const auto& c : locais) {
    if (tem_servidor(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> procurar_pacote_dashboard() {
  std::optional<std::string> valor;
  if (const char* v = std::getenv("PRATOVIA_APP")) valor = v;
  std::optional<std::filesystem::path> programa;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, no folder is derived from the program and only PRATOVIA_APP can
  // supply the package.
  if (!ec) programa = exe;
  return procurar_pacote(valor, locais_pacote(programa, pastas_construcao()));
}

// The twin is reserved as soon as the port is known and moves out with it, so the caller owns the
// reservation. A candidate whose twin is taken is dropped and the next one tried.
std::optional<PortaDashboard> escolher_porta_dashboard(std::uint16_t preferida) {
  if (auto p = ouvir_e_largar(preferida)) {
    if (auto gemea = plataforma::reservar_gemea(*p)) return PortaDashboard{*p, std::move(*gemea)};
  }
  for (int i = 0; i < PEDIDOS_PORTA_SISTEMA; ++i) {
    auto p = ouvir_e_largar(0);
    // Asking again is worthwhile only for a taken twin; when the system gives no port at all, the
    // loop stops.
    if (!p) break;
    if (auto gemea = plataforma::reservar_gemea(*p)) return PortaDashboard{*p, std::move(*gemea)};
  }
  return std::nullopt;
}

bool esperar_dashboard(std::uint16_t porta, const OpcoesLancador& opcoes) {
  const auto inicio = std::chrono::steady_clock::now();
  // The limit is checked only before each attempt. With the defaults a round takes at most about
  // 400 + 250 = 650 ms, so the wait can pass 45 s by about that much; a refused connection returns
  // at once and costs little more than the 250 ms pause.
  while (std::chrono::steady_clock::now() - inicio < opcoes.espera) {
    if (ligar_uma_vez(porta, opcoes.tentativa)) return true;
    std::this_thread::sleep_for(opcoes.pausa);
  }
  return false;
}

std::shared_ptr<plataforma::Processo> arrancar_dashboard(
    const Aplicacao& app, std::shared_ptr<plataforma::Janela> janela,
    std::filesystem::path pasta_dados, std::optional<std::filesystem::path> pacote,
    std::uint16_t porta_servidor, const OpcoesLancador& opcoes) {
  const std::string consola = endereco_consola(porta_servidor);
  if (!pacote) {
    log::aviso(ALVO, MENSAGEM_SEM_PACOTE);
    navegar(app, janela, consola);
    return nullptr;
  }
  auto escolhida = escolher_porta_dashboard(opcoes.porta_preferida);
  if (!escolhida) {
    log::aviso(ALVO, MENSAGEM_SEM_GEMEA, {{"porta", opcoes.porta_preferida}});
    navegar(app, janela, consola);
    return nullptr;
  }
  // From here `gemea` holds the [::1] side; the failure returns below release it as it goes out of
  // scope.
  auto [porta, gemea] = std::move(*escolhida);
  plataforma::DescricaoProcesso d;
  d.programa = *pacote / "runtime" / "node";
  d.argumentos = {(*pacote / "server" / "server.js").string()};
  d.pasta_trabalho = *pacote / "server";
  d.ambiente = {
      {"PORT", std::to_string(porta)}, {"HOSTNAME", "127.0.0.1"}, {"NODE_ENV", "production"}};
  d.registo = pasta_dados / "dashboard.log";
  auto iniciado = opcoes.iniciador->iniciar(d);
  if (!iniciado) {
    log::aviso(ALVO, MENSAGEM_NODE_FALHOU, {{"erro", iniciado.error()}});
    navegar(app, janela, consola);
    return nullptr;
  }
  std::shared_ptr<plataforma::Processo> filho = std::move(*iniciado);
  if (!esperar_dashboard(porta, opcoes)) {
    log::aviso(ALVO, MENSAGEM_NAO_PRONTO);
    // Ended and then waited for, so the child is finished before the window turns to the console.
    filho->terminar();
    filho->esperar();
    navegar(app, janela, consola);
    return nullptr;
  }
  // Between the choice and the child's own listen another process may have taken the port:
  // the probe's answer is then not the dashboard's.
  if (!plataforma::escuta_pertence_a(porta, filho->pid())) {
    log::aviso(ALVO, MENSAGEM_ESCUTA_ALHEIA, {{"porta", porta}});
    filho->terminar();
    filho->esperar();
    navegar(app, janela, consola);
    return nullptr;
  }
  log::info(ALVO, MENSAGEM_PRONTO, {{"porta", porta}});
  if (auto ponte = app.estado<Ponte>()) {
    {
      // This lock is released before the process lock is taken. Holding it across both would
      // reverse the order used in `vigiar_dashboard` and could deadlock.
      std::lock_guard lock(ponte->guarda_porta_dashboard);
      ponte->porta_dashboard = porta;
    }
    std::lock_guard lock(ponte->guarda_processo);
    // The twin moves in with the process, so the reservation lasts as long as the stored entry and
    // not just this function.
    ponte->processo_dashboard = adaptar_processo(filho, std::move(gemea));
  }
  // Navigation comes last, so that `Ponte` already knows the port when the page starts to load.
  navegar(app, janela, fmt::format("http://localhost:{}", porta));
  return filho;
}

void vigiar_dashboard(const Aplicacao& app, std::shared_ptr<plataforma::Janela> janela,
                      std::shared_ptr<plataforma::Processo> filho, std::uint16_t porta_servidor) {
  // Blocks for the child's whole life with no lock held, leaving the exit handler free to take the
  // process lock.
  const plataforma::FimProcesso fim = filho->aguardar_fim();
  auto ponte = app.estado<Ponte>();
  if (!ponte) return;
  std::optional<std::uint16_t> porta;
  {
    // The exit handler holds this lock while it ends the child, and takes the child away.
    std::lock_guard lock(ponte->guarda_processo);
    if (!ponte->processo_dashboard) return;
    // First of all: whoever takes the port next is granted nothing and shown nowhere.
    {
      std::lock_guard lock_porta(ponte->guarda_porta_dashboard);
      // The old number is kept for the warning below while the shared one is cleared.
      porta = std::exchange(ponte->porta_dashboard, std::nullopt);
    }
    // What the child left in its process group goes with it; the twin is let go.
    ponte->processo_dashboard->terminar();
    ponte->processo_dashboard->esperar();
    ponte->processo_dashboard.reset();
  }
  // A signal and an exit code are logged under different keys. Port 0 or code -1 in the record
  // means that the value was not known.
  if (fim.sinal)
    log::aviso(ALVO, MENSAGEM_DASHBOARD_TERMINOU,
               {{"porta", porta.value_or(0)}, {"sinal", *fim.sinal}});
  else
    log::aviso(ALVO, MENSAGEM_DASHBOARD_TERMINOU,
               {{"porta", porta.value_or(0)}, {"codigo", fim.codigo.value_or(-1)}});
  // Posted after both locks are released.
  navegar(app, janela, endereco_consola(porta_servidor));
}

void arrancar_lancador_dashboard(const Aplicacao& app, std::shared_ptr<plataforma::Janela> janela,
                                 std::filesystem::path pasta_dados,
                                 std::optional<std::filesystem::path> pacote,
                                 std::uint16_t porta_servidor) {
  // The thread owns copies of everything it uses, since it outlives this call. The window is
  // copied into the first step and moved only into the last, because both need it; without a child
  // the thread ends after the first.
  std::thread([app, janela = std::move(janela), pasta = std::move(pasta_dados),
               pacote = std::move(pacote), porta_servidor]() mutable {
    auto filho =
        arrancar_dashboard(app, janela, std::move(pasta), std::move(pacote), porta_servidor);
    if (filho) vigiar_dashboard(app, std::move(janela), std::move(filho), porta_servidor);
  }).detach();
}

}  // namespace pratovia::desktop
