#include "platform/processo_filho.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace pratovia::plataforma {
namespace {

// The one thread that forks; it is never joined and waits for work for the whole run.
class FioForks {
 public:
  static FioForks& instancia() {
    static FioForks* fio = new FioForks();  // never destroyed: the thread outlives main()
    return *fio;
  }

  template <class F>
  auto correr(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> tarefa(std::move(f));
    auto futuro = tarefa.get_future();
    {
      std::lock_guard lock(guarda_);
      fila_.emplace_back([&tarefa] { tarefa(); });
    }
    sinal_.notify_one();
    return futuro.get();
  }

 private:
  FioForks() {
    std::thread([this] {
      for (;;) {
        std::function<void()> tarefa;
        {
          std::unique_lock lock(guarda_);
          sinal_.wait(lock, [this] { return !fila_.empty(); });
          tarefa = std::move(fila_.front());
          fila_.pop_front();
        }
        tarefa();
      }
    }).detach();
  }

  std::mutex guarda_;
  std::condition_variable sinal_;
  std::deque<std::function<void()>> fila_;
};

// GCC 12 at -O3, once this is the only Processo it sees, inlines the delete of the moved-from
// (empty) pointer that std::packaged_task leaves in a temporary and reports it as the free of
// an object not on the heap: a false positive, silenced for this class alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
class ProcessoReal final : public Processo {
 public:
  explicit ProcessoReal(pid_t pid) : pid_(pid) {}
  ~ProcessoReal() override = default;  // a child not ended here runs until the program ends
  int pid() const override { return pid_; }
  void terminar() override {
    std::lock_guard lock(guarda_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  void esperar() override {
    std::lock_guard lock(guarda_);
    if (reaped_) return;
    int estado = 0;
    while (::waitpid(pid_, &estado, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    estado_ = estado;
  }
  FimProcesso aguardar_fim() override {
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (r == 0) return fim_de(info);
    // Reaped meanwhile by esperar(): its status was kept.
    std::lock_guard lock(guarda_);
    if (WIFSIGNALED(estado_)) return {std::nullopt, WTERMSIG(estado_)};
    return {WEXITSTATUS(estado_), std::nullopt};
  }

 private:
  static FimProcesso fim_de(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return {info.si_status, std::nullopt};
    return {std::nullopt, info.si_status};
  }

  std::mutex guarda_;
  pid_t pid_;
  int estado_ = 0;
  bool reaped_ = false;
};
#pragma GCC diagnostic pop

std::expected<std::unique_ptr<Processo>, std::string> iniciar_no_fio(const DescricaoProcesso& d) {
  // Everything the child needs is built before the fork: after it only async-signal-safe
  // calls are allowed.
  std::vector<std::string> textos_ambiente;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool substituida = false;
    for (const auto& [nome, _] : d.ambiente) {
      if (v.starts_with(nome + "=")) substituida = true;
    }
    if (!substituida) textos_ambiente.emplace_back(v);
  }
  for (const auto& [nome, valor] : d.ambiente) textos_ambiente.push_back(nome + "=" + valor);
  std::vector<char*> ambiente;
  for (auto& t : textos_ambiente) ambiente.push_back(t.data());
  ambiente.push_back(nullptr);

  std::string programa = d.programa.string();
  std::vector<std::string> textos_args{programa};
  textos_args.insert(textos_args.end(), d.argumentos.begin(), d.argumentos.end());
  std::vector<char*> argv;
  for (auto& t : textos_args) argv.push_back(t.data());
  argv.push_back(nullptr);
  std::string pasta = d.pasta_trabalho.string();

  int nulo = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int registo = -1;
  if (d.registo) {
    registo = ::open(d.registo->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  int saida = registo >= 0 ? registo : nulo;

  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) {
    std::string erro = std::strerror(errno);
    if (registo >= 0) ::close(registo);
    if (nulo >= 0) ::close(nulo);
    return std::unexpected(erro);
  }
  const pid_t pai = ::getpid();
  // Read before the fork: only async-signal-safe calls are made in the child.
  const long maximo = ::sysconf(_SC_OPEN_MAX);
  const int limite_descritores = maximo > 0 && maximo < 65536 ? static_cast<int>(maximo) : 65536;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != pai) ::_exit(127);  // the program already ended
    ::dup2(nulo, 0);
    ::dup2(saida, 1);
    ::dup2(saida, 2);
    // The child gets none of our descriptors (the listening socket, the data file, the
    // instance lock): everything above the standard three closes at exec. The error pipe is
    // already close-on-exec and stays usable until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < limite_descritores; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    int e = 0;
    if (!pasta.empty() && ::chdir(pasta.c_str()) != 0) {
      e = errno;
    } else {
      ::execve(argv[0], argv.data(), ambiente.data());
      e = errno;
    }
    (void)!::write(tubo[1], &e, sizeof e);
    ::_exit(127);
  }
  const int erro_fork = errno;
  ::close(tubo[1]);
  if (registo >= 0) ::close(registo);
  if (nulo >= 0) ::close(nulo);
  if (pid < 0) {
    ::close(tubo[0]);
    return std::unexpected(std::string(std::strerror(erro_fork)));
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
  int e = 0;
  ssize_t lidos;
  while ((lidos = ::read(tubo[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(tubo[0]);
  if (lidos > 0) {
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    return std::unexpected(std::string(std::strerror(e)));
  }
  return std::make_unique<ProcessoReal>(pid);
}

class IniciadorReal final : public IniciadorProcessos {
 public:
  std::expected<std::unique_ptr<Processo>, std::string> iniciar(
      const DescricaoProcesso& descricao) override {
    return FioForks::instancia().correr([&] { return iniciar_no_fio(descricao); });
  }
};

}  // namespace

std::shared_ptr<IniciadorProcessos> iniciador_processos() {
  // Never destroyed: detached threads (the dashboard launcher) may still ask for it while the
  // process runs its exit handlers, and its forking thread is never joined anyway.
  static const auto* real =
      new std::shared_ptr<IniciadorProcessos>(std::make_shared<IniciadorReal>());
  return *real;
}

}  // namespace pratovia::plataforma
