/*
 * Starts the program under test as a separate process, talks to it over HTTP, watches it from
 * outside and clears up what it leaves. A test takes a port from porta_livre, passes it to
 * ambiente_programa and hands the resulting map to lancar or lancar_copia, which return a Processo
 * with the pid and the output paths that the later calls read. Waiting is done by polling, and a
 * start that takes too long is explained from the output files and /proc. The child leads a
 * session of its own, so its pid also serves to find the processes that belong to it.
 */
#include "tests/desktop/xvfb/programa.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/porta_gemea.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia::desktop::teste {

namespace fs = std::filesystem;

const fs::path PACOTE_DASHBOARD = fs::path(TEST_SOURCE_DIR) / ".." / ".." / "support" / "dashboard";

namespace {

// Whether `porta` is free for the server and for the test alike: a bind on 127.0.0.1 without
// address reuse (no socket and no TIME_WAIT holds it, so a test can also take it with a plain
// bind of its own; the server's listener, which sets SO_REUSEADDR, could take more), and its
// [::1] twin.
bool porta_utilizavel(std::uint16_t porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  // The IPv4 socket is still bound while the twin is tried, so both are free at the same moment.
  // The answer holds for that moment only: the socket is closed before the return, and another
  // process may take the port before it is used.
  const bool livre = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     plataforma::reservar_gemea(porta).has_value();
  ::close(fd);
  return livre;
}

// The range the system takes the local ports of connections from.
std::pair<std::uint32_t, std::uint32_t> portas_efemeras() {
  // These values stay in place when the file cannot be opened, since reading from an unopened
  // stream leaves its targets alone.
  std::uint32_t de = 32768, ate = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> de >> ate;
  return {de, ate};
}

}  // namespace

std::uint16_t porta_livre() {
  // Ten consecutive ports the server could take: it may move up from the base. Looked for
  // first above, then below the range of connections' local ports, where the TIME_WAIT of the
  // tests' many connections does not lie (below 10000 lie the fixed ports of programs and tests),
  // from a start of this call's own so that tests side by side seldom meet.
  const auto [efemera_de, efemera_ate] = portas_efemeras();
  // Ranges exclude their upper end. With local ports 32768 to 60999 they are 61000 to 65535, then
  // 10000 to 32767, and as a last resort the local ports themselves.
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 3> faixas{{
      {std::min<std::uint32_t>(efemera_ate + 1, 65536), 65536},
      {10000, efemera_de},
      {efemera_de, std::min<std::uint32_t>(efemera_ate + 1, 65536)},
  }};
  std::random_device sorteio;
  for (const auto& [de, ate] : faixas) {
    // A range of fewer than ten ports has no base to offer, and the unsigned subtraction on the
    // next line would wrap round.
    if (ate < de + 10) continue;
    // The last base must leave room for nine more ports: from 61000 up to 65536 there are 4527
    // bases, the last being 65526, whose tenth port is 65535.
    const std::uint32_t bases = ate - de - 9;
    const std::uint32_t inicio = sorteio() % bases;
    for (std::uint32_t passo = 0; passo < bases;) {
      const std::uint32_t base = de + (inicio + passo) % bases;
      std::uint32_t k = 0;
      while (k < 10 && porta_utilizavel(static_cast<std::uint16_t>(base + k))) ++k;
      if (k == 10) return static_cast<std::uint16_t>(base);
      // Bases from this one up to the busy port would all include that port, so they are passed
      // over. With base + 3 busy, k is 3 and the search moves on by four.
      passo += k + 1;
    }
  }
  // 0 says that no run of ten was found in any range, so a caller has to check for it before using
  // the port.
  return 0;
}

// The map is nearly the whole environment of the child: lancar_programa adds a handful of
// variables from the test's own and nothing else. The home and XDG folders all lie under casa, so
// the program does not touch the user's real data.
std::map<std::string, std::string> ambiente_programa(const fs::path& casa, std::uint16_t porta) {
  fs::create_directories(casa / "run");
  // The XDG rules ask for a runtime folder that its owner alone can enter.
  fs::permissions(casa / "run", fs::perms::owner_all);
  return {
      {"HOME", casa.string()},
      {"XDG_DATA_HOME", (casa / ".local/share").string()},
      {"XDG_CONFIG_HOME", (casa / ".config").string()},
      {"XDG_CACHE_HOME", (casa / ".cache").string()},
      {"XDG_RUNTIME_DIR", (casa / "run").string()},
      {"PRATOVIA_PORTA", std::to_string(porta)},
      // Port 9 (discard) on the loopback: nothing listens, the probe fails at once.
      {"PRATOVIA_CLOUD_URL", "http://127.0.0.1:9"},
      {"PRATOVIA_SYNC_SECS", "5"},
      {"PRATOVIA_CAPTURA_JANELA", (casa / "captura.png").string()},
      {"NO_COLOR", "1"},
      {"NO_AT_BRIDGE", "1"},
      // A dashboard that is still starting: the window stays on its start page while the
      // launcher waits, and the child goes with the program when it ends.
      {"PRATOVIA_APP", PACOTE_DASHBOARD.string()},
      {"DASHBOARD_TESTE_MODO", "nunca"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
  };
}

pid_t lancar_em_sessao(const std::vector<std::string>& argumentos,
                       const std::vector<std::string>& ambiente, const fs::path& saida,
                       const fs::path& erros, std::optional<rlimit> limite_ficheiros,
                       const std::optional<fs::path>& pasta) {
  // Everything that allocates memory is done before the fork: in a process with several threads,
  // the child may find the allocator's lock held by a thread that no longer exists. The copies
  // give execve the writable pointers it asks for, and the vectors are complete before their
  // addresses are taken.
  std::vector<std::string> args = argumentos, env = ambiente;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string caminho_saida = saida.string(), caminho_erros = erros.string();
  const std::string caminho_pasta = pasta ? pasta->string() : std::string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // Opened before the change of folder further down, so relative output paths count from the
    // test's own folder. An earlier run's file of the same name is emptied.
    const int o = ::open(caminho_saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(caminho_erros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Nothing of the test's own (a fake server's listener, say) may live on in the child.
    ::close_range(3, ~0U, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Exit code 126 marks a failed preparation and 127 a failed execve, so that a test can tell
    // both from the program's own codes.
    if (limite_ficheiros && ::setrlimit(RLIMIT_NOFILE, &*limite_ficheiros) != 0) ::_exit(126);
    // The program is started after this, so a relative path to it would be looked up from the new
    // folder.
    if (!caminho_pasta.empty() && ::chdir(caminho_pasta.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent does not learn here whether the program could be started: a failed execve shows up
  // later, as exit code 127 from esperar_saida.
  return pid;
}

namespace {

Processo lancar_programa(const fs::path& programa, const std::optional<fs::path>& pasta,
                         const std::map<std::string, std::string>& ambiente,
                         const std::vector<std::string>& argumentos, const fs::path& casa,
                         std::string_view nome, std::optional<rlimit> limite_ficheiros) {
  Processo p;
  // nome keeps several launches in one casa apart: "a" writes a.out and a.err, and a second launch
  // under the same name would overwrite them.
  p.saida = casa / (std::string(nome) + ".out");
  p.erros = casa / (std::string(nome) + ".err");
  // Without XDG_DATA_HOME the log path stays empty, and fim_do_registo says so in its report.
  if (const auto dados = ambiente.find("XDG_DATA_HOME"); dados != ambiente.end())
    p.registo_dashboard = fs::path(dados->second) / "ao.pratovia.desktop" / "dashboard.log";
  std::vector<std::string> env;
  for (const auto& [k, v] : ambiente) env.push_back(k + "=" + v);
  // The child needs the display and session bus of the test, and the sanitizers' options if there
  // are any. A value already in ambiente wins over the inherited one.
  for (const char* herdada : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS",
                              "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(herdada); v && !ambiente.contains(herdada))
      env.push_back(std::string(herdada) + "=" + v);
  std::vector<std::string> args{programa.string()};
  args.insert(args.end(), argumentos.begin(), argumentos.end());
  p.pid = lancar_em_sessao(args, env, p.saida, p.erros, limite_ficheiros, pasta);
  return p;
}

}  // namespace

Processo lancar(const std::map<std::string, std::string>& ambiente,
                const std::vector<std::string>& argumentos, const fs::path& casa,
                std::string_view nome, std::optional<rlimit> limite_ficheiros) {
  return lancar_programa(PRATOVIA_PROGRAMA, std::nullopt, ambiente, argumentos, casa, nome,
                         limite_ficheiros);
}

// Follows the same path as lancar, but with a program file and working folder of the caller's
// choice and no limit on open files.
Processo lancar_copia(const fs::path& programa, const fs::path& pasta,
                      const std::map<std::string, std::string>& ambiente,
                      const std::vector<std::string>& argumentos, const fs::path& casa,
                      std::string_view nome) {
  return lancar_programa(programa, pasta, ambiente, argumentos, casa, nome, std::nullopt);
}

// A file that cannot be opened reads as empty, so callers cannot tell a missing file from an empty
// one. It is read up to its end rather than by its size, because files in /proc report a size of
// 0.
std::string ler_ficheiro(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A read error throws from the stream buffer: /proc/<pid>/stat of a process that ended
  // after it was listed fails with ESRCH. Such a file has nothing to say.
  try {
    return std::string((std::istreambuf_iterator<char>(f)), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The condition is tried at least once, even with a deadline of zero, and once more after the
// deadline, so a change during the last 50 ms pause still counts. A condition that itself takes
// long can overrun the deadline.
bool esperar_ate(std::chrono::milliseconds prazo, const std::function<bool()>& condicao) {
  const auto fim = std::chrono::steady_clock::now() + prazo;
  while (std::chrono::steady_clock::now() < fim) {
    if (condicao()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condicao();
}

namespace {

using pratovia::testing::fios_e_pilhas;

std::string sem_fim_de_linha(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The web view's processes (WebKitWebProcess, WebKitNetworkProcess). Where they stand, the same
// way as the program's own threads.
std::string processos_webview(pid_t programa) {
  std::string texto;
  for (const auto& v : processos_do_programa(programa)) {
    // Linux cuts the name in comm to 15 characters, so WebKitWebProcess reads as WebKitWebProces;
    // comparing the beginning avoids that.
    if (!v.comando.starts_with("WebKit")) continue;
    texto += fmt::format("pid {} ({}), child of {}, state {}; its threads (state, wait channel):\n",
                         v.pid, v.comando, v.pai, v.estado);
    texto += fios_e_pilhas(v.pid);
  }
  return texto.empty() ? "none runs\n" : texto;
}

// The last lines of the dashboard's output.
std::string fim_do_registo(const fs::path& registo) {
  if (registo.empty()) return "(no data folder known)\n";
  std::error_code ec;
  if (!fs::exists(registo, ec)) return "(" + registo.string() + " does not exist)\n";
  const std::string tudo = ler_ficheiro(registo);
  // Back from the end (a last line break aside) to the 40th line break.
  std::size_t inicio = tudo.empty() || tudo.back() != '\n' ? tudo.size() : tudo.size() - 1;
  for (int quebras = 0; inicio > 0; --inicio)
    if (tudo[inicio - 1] == '\n' && ++quebras == 40) break;
  return tudo.substr(inicio) + (tudo.empty() || tudo.back() == '\n' ? "" : "\n");
}

}  // namespace

// Takes a picture of /proc first and filters it afterwards, because a parent may be listed after
// its child. The program itself is in the result while it is listed in /proc, and the order is by
// pid.
std::vector<ProcessoVisto> processos_do_programa(pid_t programa) {
  std::map<pid_t, ProcessoVisto> vistos;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string nome = it->path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string estado = ler_ficheiro(it->path() / "stat");
    // The process name stands in brackets and may itself contain spaces or brackets, so the fields
    // are counted from the last closing one.
    const auto fecho = estado.rfind(')');
    if (fecho == std::string::npos) continue;
    ProcessoVisto v;
    v.pid = std::stoi(nome);
    int grupo = 0;
    // The fields after the name are state, parent, group and session; the group is read just to
    // get to the session.
    if (std::sscanf(estado.c_str() + fecho + 1, " %c %d %d %d", &v.estado, &v.pai, &grupo,
                    &v.sessao) != 4)
      continue;
    v.comando = sem_fim_de_linha(ler_ficheiro(it->path() / "comm"));
    vistos.emplace(v.pid, std::move(v));
  }
  const auto descende = [&](pid_t pid) {
    // Processes come and go while /proc is read, so the parent links need not fit together; the
    // limit of 64 steps ends the climb even if they form a loop.
    for (int passos = 0; pid > 1 && passos < 64; ++passos) {
      if (pid == programa) return true;
      const auto v = vistos.find(pid);
      if (v == vistos.end()) return false;
      pid = v->second.pai;
    }
    return false;
  };
  std::vector<ProcessoVisto> saida;
  // The session finds a process whose parent has ended and which now hangs under another one; the
  // descent finds a child that opened a session of its own.
  for (const auto& [pid, v] : vistos)
    if (v.sessao == programa || descende(pid)) saida.push_back(v);
  return saida;
}

std::string onde_esta(const Processo& p) {
  std::string texto = "--- stdout\n" + ler_ficheiro(p.saida) + "--- stderr\n" +
                      ler_ficheiro(p.erros) + "--- the program\n";
  const std::string registo = "--- dashboard.log (its end)\n" + fim_do_registo(p.registo_dashboard);
  // Looked at without reaping it: a later esperar_saida still gets its status.
  siginfo_t info{};
  // With WNOHANG the call also succeeds while the child still runs, and then si_pid is 0. That is
  // why info starts zeroed and the pid is compared next.
  const bool filho = ::waitid(P_PID, p.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  if (filho && info.si_pid == p.pid) {
    if (info.si_code == CLD_EXITED)
      return texto + fmt::format("pid {} has ended with exit code {}\n", p.pid, info.si_status) +
             registo;
    return texto + fmt::format("pid {} was ended by signal {}\n", p.pid, info.si_status) + registo;
  }
  // waitid fails for a process that is not a child of the test or was already reaped; signal 0
  // then only asks whether the pid exists.
  if (!filho && ::kill(p.pid, 0) != 0)
    return texto + fmt::format("pid {} has ended\n", p.pid) + registo;
  texto += fmt::format("pid {} still runs; its threads (state, wait channel):\n", p.pid);
  texto += fios_e_pilhas(p.pid);
  texto += "--- the web view's processes\n" + processos_webview(p.pid);
  return texto + registo;
}

::testing::AssertionResult esperar_arranque(const Processo& p, std::chrono::milliseconds prazo,
                                            const std::function<bool()>& condicao) {
  if (esperar_ate(prazo, condicao)) return ::testing::AssertionSuccess();
  // The report is gathered at once, while the program may still be hanging, so that its threads
  // can be seen where they stand.
  return ::testing::AssertionFailure()
         << "the wait for the start ran out after " << prazo.count() << " ms\n"
         << onde_esta(p);
}

// Gives the exit code, or 128 plus the signal number: an end by SIGTERM (15) gives 143. Nothing
// means that the time ran out and the process had to be killed. That kill reaches this one
// process; children it leaves are a matter for restantes_apos.
std::optional<int> esperar_saida(pid_t pid, std::chrono::milliseconds prazo) {
  int estado = 0;
  pid_t r = 0;
  esperar_ate(prazo, [&] {
    r = ::waitpid(pid, &estado, WNOHANG);
    return r != 0;
  });
  if (r == pid) {
    if (WIFEXITED(estado)) return WEXITSTATUS(estado);
    return 128 + WTERMSIG(estado);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &estado, 0);
  return std::nullopt;
}

std::optional<std::pair<int, std::string>> pedir(std::uint16_t porta, const std::string& metodo,
                                                 const std::string& caminho,
                                                 const std::string& corpo,
                                                 std::chrono::seconds prazo,
                                                 const std::string& tipo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit applies to each recv, not to the whole answer, so a server that keeps sending small
  // pieces can take longer than prazo.
  timeval t{static_cast<time_t>(prazo.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Connection: close makes the server end the connection after its answer, which is how the loop
  // below knows that the body is complete.
  std::string pedido = metodo + " " + caminho +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                       "\r\nConnection: close\r\n";
  if (!tipo.empty()) pedido += "Content-Type: " + tipo + "\r\n";
  if (!corpo.empty()) pedido += "Content-Length: " + std::to_string(corpo.size()) + "\r\n";
  pedido += "\r\n" + corpo;
  ::send(fd, pedido.data(), pedido.size(), MSG_NOSIGNAL);
  std::string resposta;
  char bloco[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, bloco, sizeof bloco, 0);
    // 0 is the end of the connection and -1 an error or the time limit; what came before is still
    // evaluated.
    if (n <= 0) break;
    resposta.append(bloco, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!resposta.starts_with("HTTP/1.1 ")) return std::nullopt;
  // "HTTP/1.1 " has nine characters, so the three digits of the status start at index 9. The body
  // is returned as received: a chunked one would keep its chunk sizes.
  const int estado = std::atoi(resposta.substr(9, 3).c_str());
  const auto fim_cabecalho = resposta.find("\r\n\r\n");
  return std::pair(estado,
                   fim_cabecalho == std::string::npos ? "" : resposta.substr(fim_cabecalho + 4));
}

std::optional<std::pair<int, std::string>> obter(std::uint16_t porta, const std::string& caminho) {
  return pedir(porta, "GET", caminho);
}

std::optional<std::string> estado_janela_x(const std::string& nome) {
  const std::string comando = "xwininfo -name '" + nome + "' 2>/dev/null";
  FILE* p = ::popen(comando.c_str(), "r");
  if (!p) return std::nullopt;
  std::string texto;
  std::array<char, 512> bloco;
  while (std::fgets(bloco.data(), bloco.size(), p)) texto += bloco.data();
  const int r = ::pclose(p);
  // xwininfo ends with an error when no window has this name, which gives nothing here as well.
  if (r != 0) return std::nullopt;
  const auto i = texto.find("Map State: ");
  if (i == std::string::npos) return std::nullopt;
  const auto fim = texto.find('\n', i);
  // "Map State: " is 11 characters long, so for a window on screen the rest of the line is
  // IsViewable.
  return texto.substr(i + 11, fim - i - 11);
}

// Processes whose parent ends are then handed to the test process instead of init, so
// restantes_apos can see and reap them. It has to be called before such a parent ends.
void adotar_orfaos() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<pid_t> restantes_apos(std::chrono::milliseconds prazo) {
  // Reaps any child of the test, so a status that is still wanted must be fetched with
  // esperar_saida first. A result of 0 means that children still run, and the wait goes on.
  esperar_ate(prazo, [] {
    for (;;) {
      const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r > 0) continue;
      return r < 0;  // ECHILD: nothing left
    }
  });
  std::vector<pid_t> vivos;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string nome = e.path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string estado = ler_ficheiro(e.path() / "stat");
    const auto fecho = estado.rfind(')');
    if (fecho == std::string::npos) continue;
    int ppid = 0;
    char s = 0;
    std::sscanf(estado.c_str() + fecho + 1, " %c %d", &s, &ppid);
    // A zombie has already ended and only waits to be reaped, so it does not count as left over.
    // The list holds direct children of the test process.
    if (ppid == ::getpid() && s != 'Z') vivos.push_back(std::stoi(nome));
  }
  // Leftovers are killed so that they cannot disturb later tests, and still returned so that the
  // caller can report them.
  for (pid_t v : vivos) ::kill(v, SIGKILL);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return vivos;
}

}  // namespace pratovia::desktop::teste
