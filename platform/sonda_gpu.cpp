/*
 * Learns the name of the GL renderer by making a real OpenGL ES context in a forked child and
 * reading its answer through a pipe. sondar_no and sondar_ecra pick the opener that runs in the
 * child; it gets a native device or connection, wraps it in an EGL display and ends in
 * renderizador_egl. The child writes one tagged string, R before a name or F before an error text,
 * and exits. The parent gathers bytes until end of file or the deadline, and FilhoSonda sees that
 * the child is reaped on each way out.
 */
#include "platform/sonda_gpu.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gbm.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/descritor.hpp"

namespace pratovia::plataforma {

namespace {

using Relogio = std::chrono::steady_clock;

std::string texto_errno(std::string_view o_que, int erro) {
  return fmt::format("{}: {}", o_que, std::generic_category().message(erro));
}

// eglGetError tells only of the latest EGL call on this thread, so this must run right after the
// call that failed, with no other EGL call between.
std::string falha_egl(std::string_view chamada) {
  return fmt::format("{} falhou (erro EGL 0x{:04x})", chamada, eglGetError());
}

// Compares whole names between spaces, so a longer name that merely begins with the wanted one
// does not match: in "A_x A", looking for "A", the first word fails, four characters are dropped
// and the second matches. A null list counts as empty.
bool tem_extensao(const char* lista, std::string_view nome) {
  std::string_view resto = lista == nullptr ? "" : lista;
  while (!resto.empty()) {
    const auto fim = resto.find(' ');
    if (resto.substr(0, fim) == nome) return true;
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + 1);
  }
  return false;
}

// An OpenGL ES context on the display, made current without a surface where EGL allows it (as
// WebKit makes its own), and the renderer it runs on.
Renderizador renderizador_egl(EGLDisplay ecra) {
  EGLint maior = 0, menor = 0;
  if (eglInitialize(ecra, &maior, &menor) != EGL_TRUE)
    return std::unexpected(falha_egl("eglInitialize"));
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return std::unexpected(falha_egl("eglBindAPI"));
  const char* extensoes = eglQueryString(ecra, EGL_EXTENSIONS);
  const bool sem_config = tem_extensao(extensoes, "EGL_KHR_no_config_context") ||
                          tem_extensao(extensoes, "EGL_MESA_configless_context");
  const bool sem_superficie = tem_extensao(extensoes, "EGL_KHR_surfaceless_context");
  EGLConfig config = EGL_NO_CONFIG_KHR;
  // A config can be left out only when both abilities are there: without surfaceless contexts the
  // pbuffer below needs one, even if the context does not.
  if (!sem_config || !sem_superficie) {
    // The zero is written out because leaving EGL_SURFACE_TYPE unset would ask for window support,
    // its default.
    const EGLint pedido[] = {EGL_SURFACE_TYPE, sem_superficie ? 0 : EGL_PBUFFER_BIT,
                             EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLint n = 0;
    if (eglChooseConfig(ecra, pedido, &config, 1, &n) != EGL_TRUE || n < 1)
      return std::unexpected("nenhuma configuração EGL para OpenGL ES 2");
  }
  const EGLint versao[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
  EGLContext contexto = eglCreateContext(ecra, config, EGL_NO_CONTEXT, versao);
  if (contexto == EGL_NO_CONTEXT) return std::unexpected(falha_egl("eglCreateContext"));
  EGLSurface superficie = EGL_NO_SURFACE;
  if (!sem_superficie) {
    // One pixel is enough: nothing is drawn, the context only needs a surface to be made current.
    const EGLint tamanho[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    superficie = eglCreatePbufferSurface(ecra, config, tamanho);
    if (superficie == EGL_NO_SURFACE) return std::unexpected(falha_egl("eglCreatePbufferSurface"));
  }
  if (eglMakeCurrent(ecra, superficie, superficie, contexto) != EGL_TRUE)
    return std::unexpected(falha_egl("eglMakeCurrent"));
  // Gives null unless a context is current, which is why the steps above must all succeed first.
  const GLubyte* nome = glGetString(GL_RENDERER);
  if (nome == nullptr) return std::unexpected("glGetString(GL_RENDERER) sem resposta");
  return std::string(reinterpret_cast<const char*>(nome));
}

Renderizador renderizador_no(const std::filesystem::path& no) {
  // Stays open until renderizador_egl has returned, since the GBM device works on this descriptor.
  Descritor fd(::open(no.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(texto_errno("sem acesso", errno));
  gbm_device* dispositivo = gbm_create_device(fd.fd());
  if (dispositivo == nullptr) return std::unexpected("gbm_create_device falhou");
  EGLDisplay ecra = eglGetPlatformDisplay(EGL_PLATFORM_GBM_KHR, dispositivo, nullptr);
  if (ecra == EGL_NO_DISPLAY) return std::unexpected(falha_egl("eglGetPlatformDisplay"));
  // The child ends right after: the device, the display and the context go with it.
  return renderizador_egl(ecra);
}

Renderizador renderizador_x11(const std::string& nome) {
  Display* x = XOpenDisplay(nome.c_str());
  if (x == nullptr) return std::unexpected(fmt::format("sem ligação ao ecrã {}", nome));
  EGLDisplay ecra = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, nullptr);
  if (ecra == EGL_NO_DISPLAY) return std::unexpected(falha_egl("eglGetPlatformDisplay"));
  return renderizador_egl(ecra);
}

Renderizador renderizador_wayland(const std::string& nome) {
  wl_display* wl = wl_display_connect(nome.c_str());
  if (wl == nullptr)
    return std::unexpected(texto_errno(fmt::format("sem ligação ao ecrã {}", nome), errno));
  EGLDisplay ecra = eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, wl, nullptr);
  if (ecra == EGL_NO_DISPLAY) return std::unexpected(falha_egl("eglGetPlatformDisplay"));
  return renderizador_egl(ecra);
}

// The forked child, killed (harmless once it has ended) and reaped whatever way the probe
// goes; `esperar` reaps it first where its end is wanted.
struct FilhoSonda {
  // Positive only in the parent while the child is still to be reaped; 0 in the child itself, -1
  // after a failed fork or once reaped. The destructor must skip the last two values, as kill
  // would take them for a whole process group or for every process it may signal.
  pid_t pid = -1;
  explicit FilhoSonda(pid_t p) : pid(p) {}
  FilhoSonda(const FilhoSonda&) = delete;
  FilhoSonda& operator=(const FilhoSonda&) = delete;
  ~FilhoSonda() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    (void)esperar();
  }
  int esperar() {
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    // Forgotten once waited for, so the destructor cannot signal a pid the system may have given
    // to another process.
    pid = -1;
    return estado;
  }
};

[[noreturn]] void correr_filho(const std::function<Renderizador()>& trabalho, int escrita) {
  // A probe left behind by a program that was killed while it waited must not run on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string resposta;
  // A std::exception becomes an F answer here instead of unwinding into the child's copy of the
  // caller's frames.
  try {
    const Renderizador r = trabalho();
    // With the tag even an empty name or error gives a non-empty answer, so an empty pipe can only
    // mean that the child ended before answering.
    resposta = r ? "R" + *r : "F" + r.error();
  } catch (const std::exception& e) {
    resposta = std::string("F") + e.what();
  }
  (void)escrever_tudo(escrita, resposta);
  // No destructors or exit handlers of the program's in the child.
  ::_exit(0);
}

// Whole seconds are shown as such: 10000 ms gives "10 s", while 1500 ms stays "1500 ms".
std::string texto_prazo(std::chrono::milliseconds prazo) {
  if (prazo.count() % 1000 == 0) return fmt::format("{} s", prazo.count() / 1000);
  return fmt::format("{} ms", prazo.count());
}

std::string fim_sem_resposta(int estado) {
  if (WIFSIGNALED(estado)) {
    const int sinal = WTERMSIG(estado);
    // Null for a signal without an abbreviation, and then only the number is shown; a segmentation
    // fault reads "sinal 11 (SIGSEGV)".
    const char* nome = ::sigabbrev_np(sinal);
    return nome == nullptr ? fmt::format("a sonda terminou com o sinal {}", sinal)
                           : fmt::format("a sonda terminou com o sinal {} (SIG{})", sinal, nome);
  }
  return fmt::format("a sonda terminou sem resposta (código {})", WEXITSTATUS(estado));
}

}  // namespace

Renderizador sondar_em_filho(const std::function<Renderizador()>& trabalho,
                             std::chrono::milliseconds prazo) {
  int extremos[2];
  if (::pipe2(extremos, O_CLOEXEC) != 0) return std::unexpected(texto_errno("pipe2", errno));
  Descritor leitura(extremos[0]), escrita(extremos[1]);
  // One fixed end for the whole exchange: each turn of the loop waits only for what is left, so a
  // slow trickle of bytes cannot stretch it.
  const auto limite = Relogio::now() + prazo;
  FilhoSonda filho{::fork()};
  if (filho.pid < 0) return std::unexpected(texto_errno("fork", errno));
  // The child never gets past this block, since correr_filho ends in _exit.
  if (filho.pid == 0) {
    leitura = Descritor();
    correr_filho(trabalho, escrita.fd());
  }
  // The parent's own copy of the write end must go, or read would never see end of file and each
  // probe would last until the deadline.
  escrita = Descritor();

  // The answer ends when the child does (the pipe's last writer goes with it).
  std::string resposta;
  for (;;) {
    // Rounded up so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0 and count
    // as expired too early.
    const auto resta = std::chrono::ceil<std::chrono::milliseconds>(limite - Relogio::now());
    if (resta.count() <= 0)
      return std::unexpected(fmt::format("a sonda não respondeu em {}", texto_prazo(prazo)));
    pollfd p{leitura.fd(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(resta.count()));
    if (n < 0 && errno != EINTR) return std::unexpected(texto_errno("poll", errno));
    // A timeout or an interrupted wait goes round again, and the check at the top alone decides
    // that time is up.
    if (n <= 0) continue;
    char bloco[512];
    const ssize_t lido = ::read(leitura.fd(), bloco, sizeof bloco);
    if (lido < 0 && errno == EINTR) continue;
    if (lido < 0) return std::unexpected(texto_errno("read", errno));
    if (lido == 0) break;
    resposta.append(bloco, static_cast<std::size_t>(lido));
  }
  // Reaped here rather than in the destructor because the exit status explains an empty answer.
  // The early returns above leave killing and reaping to the destructor.
  const int estado = filho.esperar();
  if (resposta.empty()) return std::unexpected(fim_sem_resposta(estado));
  if (resposta.front() == 'R') return resposta.substr(1);
  return std::unexpected(resposta.substr(1));
}

Renderizador sondar_no(const std::filesystem::path& no, std::chrono::milliseconds prazo) {
  return sondar_em_filho([&] { return renderizador_no(no); }, prazo);
}

std::optional<SondaEcra> sondar_ecra(const LerVariavel& ler, std::chrono::milliseconds prazo) {
  // An empty variable counts as unset. Once WAYLAND_DISPLAY has a value its result is final: a
  // failed Wayland probe is returned as it is, without trying X11.
  if (const auto wayland = ler("WAYLAND_DISPLAY"); wayland && !wayland->empty())
    return SondaEcra{"Wayland",
                     sondar_em_filho([&] { return renderizador_wayland(*wayland); }, prazo)};
  if (const auto x11 = ler("DISPLAY"); x11 && !x11->empty())
    return SondaEcra{"X11", sondar_em_filho([&] { return renderizador_x11(*x11); }, prazo)};
  return std::nullopt;
}

}  // namespace pratovia::plataforma
