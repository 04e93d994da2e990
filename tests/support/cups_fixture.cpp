/*
 * Runs a cupsd process of its own in a fresh temporary folder, drives it with the CUPS
 * command-line tools and reads back the documents its backend leaves there. The constructor writes
 * the configuration, points CUPS_SERVER at the private socket and waits until that socket accepts
 * a connection; a step that reports failure leaves its reason in erro_ and iniciado_ false.
 * Commands started later inherit that environment, which is how they reach this scheduler. The
 * variable belongs to the whole process, so two objects alive together would overwrite each
 * other's address.
 */
#include "tests/support/cups_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Handed to each child, so that lpadmin and the other tools see the CUPS_SERVER set by the
// constructor.
extern char** environ;

namespace pratovia::testing {

namespace {

constexpr const char* CUPSD = "/usr/sbin/cupsd";

// The capture backend: with no arguments it describes itself; otherwise it writes the job's
// document (the file in argument 6, else standard input) to "<path of the device URI>-<job>".
constexpr const char* BACKEND = R"SH(#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "capture"'; exit 0; fi
umask 022
dest="${DEVICE_URI#capture:}"
if [ $# -ge 6 ]; then cat "$6" > "$dest-$1.tmp" || exit 1; else cat > "$dest-$1.tmp" || exit 1; fi
mv "$dest-$1.tmp" "$dest-$1"
)SH";

// An 80 mm receipt printer at 203 dpi: 4 mm margins at each side leave 72.07 mm, 576 dots;
// sheets of 100 mm. It takes CUPS raster as it is (no filter).
constexpr const char* PPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "RECIBO80.PPD"
*Manufacturer: "Pratovia"
*Product: "(Recibo 80)"
*ModelName: "Pratovia Recibo 80"
*ShortNickName: "Pratovia Recibo 80"
*NickName: "Pratovia Recibo 80mm 203dpi"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsModelNumber: 0
*cupsFilter: "application/vnd.cups-raster 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: X80MMY100MM
*PageSize X80MMY100MM/80 x 100 mm: "<</PageSize[226.77 283.46]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: X80MMY100MM
*PageRegion X80MMY100MM/80 x 100 mm: "<</PageSize[226.77 283.46]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: X80MMY100MM
*ImageableArea X80MMY100MM/80 x 100 mm: "11.25 0 215.55 283.46"
*DefaultPaperDimension: X80MMY100MM
*PaperDimension X80MMY100MM/80 x 100 mm: "226.77 283.46"
*OpenUI *Resolution/Resolution: PickOne
*OrderDependency: 10 AnySetup *Resolution
*DefaultResolution: 203dpi
*Resolution 203dpi/203 DPI: "<</HWResolution[203 203]>>setpagedevice"
*CloseUI: *Resolution
)PPD";

bool escrever(const std::filesystem::path& p, std::string_view texto, mode_t modo) {
  std::ofstream f(p, std::ios::binary);
  f << texto;
  f.close();
  // The stream is tested after close, so a failed final flush counts as well. chmod then sets the
  // exact mode, which the umask would otherwise narrow.
  return f && ::chmod(p.c_str(), modo) == 0;
}

// The socket file can exist before the scheduler listens on it, so only a connection that succeeds
// counts as an answer.
bool socket_responde(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // At most size - 1 bytes are copied into a zeroed address, which leaves the last byte as the
  // terminator.
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Starts a program with no input and with both output streams appended to `saida`. The caller has
// to wait for the returned pid; -1 means that nothing was started.
pid_t lancar(const std::vector<std::string>& argumentos, const std::filesystem::path& saida) {
  std::vector<char*> argv;
  // These pointers borrow the text of `argumentos`, which has to stay unchanged until the spawn
  // call returns.
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 1, saida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This has to follow the opening of descriptor 1: the actions run in order, and descriptor 2
  // becomes a copy of what 1 is by then.
  posix_spawn_file_actions_adddup2(&acoes, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns an error number directly, so zero is its only success value.
  int r = ::posix_spawnp(&pid, argv[0], &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  return r == 0 ? pid : -1;
}

}  // namespace

bool CupsPrivado::disponivel() {
  return ::access(CUPSD, X_OK) == 0;
}

CupsPrivado::CupsPrivado() {
  if (!disponivel()) {
    erro_ = "cupsd is not installed (scripts/install-deps installs cups-daemon)";
    return;
  }
  // mkdtemp replaces the six X in place, so the name has to be a writable array and not a literal.
  char modelo[] = "/tmp/pratovia-cups-XXXXXX";
  if (!::mkdtemp(modelo)) {
    erro_ = "mkdtemp failed";
    return;
  }
  // The error returns below still leave a complete object, so the destructor runs and deletes this
  // folder. While the path is empty it deletes nothing.
  pasta_ = modelo;
  ::chmod(pasta_.c_str(), 0755);
  for (const char* sub : {"bin/backend", "bin/daemon", "bin/filter", "spool", "cache", "state",
                          "tmp", "log", "modelos", "capturas"})
    std::filesystem::create_directories(pasta_ / sub);
  // Backends run as lp.
  ::chmod((pasta_ / "capturas").c_str(), 0777);
  ::chmod((pasta_ / "tmp").c_str(), 0777);
  // cupsd starts every child through cups-exec in ServerBin.
  std::error_code ec;
  std::filesystem::create_symlink("/usr/lib/cups/daemon/cups-exec", pasta_ / "bin/daemon/cups-exec",
                                  ec);
  const std::string p = pasta_.string();
  std::ostringstream conf;
  conf << "Listen " << p << "/cups.sock\n"
       << "WebInterface No\nBrowsing No\nLogLevel debug\n"
       << "<Location />\n  Allow all\n</Location>\n"
       << "<Location /admin>\n  Allow all\n</Location>\n"
       << "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n"
       << "</Policy>\n";
  // cupsd reads its paths from this second file, given with -s. They all lie inside the temporary
  // folder except DataDir, which is the system's own.
  std::ostringstream arquivos;
  arquivos << "ServerRoot " << p << "\nRequestRoot " << p << "/spool\nCacheDir " << p
           << "/cache\nStateDir " << p << "/state\nTempDir " << p << "/tmp\nErrorLog " << p
           << "/log/error_log\nAccessLog " << p << "/log/access_log\nPageLog " << p
           << "/log/page_log\nServerBin " << p << "/bin\nDataDir /usr/share/cups\n";
  // The rule in local.convs turns CUPS raster into raw at cost 0, and its "-" means that no filter
  // program runs.
  if (!escrever(pasta_ / "cupsd.conf", conf.str(), 0644) ||
      !escrever(pasta_ / "cups-files.conf", arquivos.str(), 0644) ||
      !escrever(pasta_ / "local.convs",
                "application/vnd.cups-raster application/vnd.cups-raw 0 -\n", 0644) ||
      !escrever(pasta_ / "bin/backend/capture", BACKEND, 0755) ||
      !escrever(pasta_ / "modelos/recibo80.ppd", PPD, 0644)) {
    erro_ = "could not write the scheduler's configuration";
    return;
  }
  // Saved before it is overwritten. An empty optional records that the variable was not set, so
  // the destructor unsets it again instead of leaving an empty value.
  if (const char* antes = std::getenv("CUPS_SERVER")) cups_server_antes_ = antes;
  ::setenv("CUPS_SERVER", (p + "/cups.sock").c_str(), 1);
  // The default printer comes from the scheduler alone.
  ::unsetenv("LPDEST");
  ::unsetenv("PRINTER");
  // With -f cupsd stays in the foreground, so pid_ remains the scheduler's own process and can be
  // waited for and signalled.
  pid_ = lancar({CUPSD, "-f", "-c", p + "/cupsd.conf", "-s", p + "/cups-files.conf"},
                pasta_ / "log/cupsd.out");
  if (pid_ < 0) {
    erro_ = "could not start cupsd";
    return;
  }
  // 200 tries with 50 ms between them give the scheduler about ten seconds to come up.
  for (int i = 0; i < 200; ++i) {
    if (socket_responde(pasta_ / "cups.sock")) {
      iniciado_ = true;
      return;
    }
    int estado = 0;
    // With WNOHANG the result is 0 while the child still runs. A child that has ended is reaped by
    // this call, so pid_ must go back to -1: the destructor would otherwise signal a number that
    // the system may have reused.
    if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
      pid_ = -1;
      erro_ = "cupsd ended at start: " + registo();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The process is still running here. pid_ keeps its value so that the destructor stops it.
  erro_ = "cupsd did not open its socket: " + registo();
}

// The scheduler is stopped and reaped before its folder is removed, so it is no longer writing
// there during the removal.
CupsPrivado::~CupsPrivado() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int estado = 0;
    bool terminou = false;
    // 200 waits of 25 ms allow about five seconds for an orderly end; after that SIGKILL is sent
    // and the last waitpid blocks until the child is reaped.
    for (int i = 0; i < 200 && !terminou; ++i) {
      if (::waitpid(pid_, &estado, WNOHANG) == pid_)
        terminou = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!terminou) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &estado, 0);
    }
  }
  if (cups_server_antes_)
    ::setenv("CUPS_SERVER", cups_server_antes_->c_str(), 1);
  else
    ::unsetenv("CUPS_SERVER");
  if (!pasta_.empty()) {
    // With an error code remove_all reports a failure there instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(pasta_, ec);
  }
}

// Blocks until the command ends and returns its exit status. -1 covers a command that did not
// start, could not be waited for or was ended by a signal.
int CupsPrivado::correr(const std::vector<std::string>& argumentos) const {
  pid_t pid = lancar(argumentos, pasta_ / "log/comandos.out");
  if (pid < 0) return -1;
  int estado = 0;
  if (::waitpid(pid, &estado, 0) != pid) return -1;
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

bool CupsPrivado::adicionar_fila(const std::string& nome, ModeloFila modelo) {
  std::vector<std::string> a = {"lpadmin", "-p", nome};
  if (modelo != ModeloFila::sem_porta) {
    a.push_back("-v");
    // The backend strips "capture:" and adds the job number, so job 7 of the queue "Caixa" ends up
    // in capturas/Caixa-7.
    a.push_back("capture:" + (pasta_ / "capturas" / nome).string());
  }
  if (modelo == ModeloFila::recibo) {
    a.push_back("-P");
    a.push_back((pasta_ / "modelos/recibo80.ppd").string());
  } else {
    a.push_back("-m");
    a.push_back("raw");
  }
  // The position matters to lpadmin: after -p this enables the queue and lets it accept jobs,
  // while before -p it would ask for encryption.
  a.push_back("-E");
  return correr(a) == 0;
}

bool CupsPrivado::definir_predefinida(const std::string& nome) {
  return correr({"lpadmin", "-d", nome}) == 0;
}

bool CupsPrivado::parar_fila(const std::string& nome) {
  return correr({"cupsdisable", nome}) == 0;
}

bool CupsPrivado::retomar_fila(const std::string& nome) {
  return correr({"cupsenable", nome}) == 0;
}

bool CupsPrivado::recusar_trabalhos(const std::string& nome) {
  return correr({"cupsreject", nome}) == 0;
}

int CupsPrivado::capturas(const std::string& fila) const {
  int n = 0;
  std::error_code ec;
  // A folder that cannot be opened gives an empty range through the error code, so the count is
  // then 0.
  for (const auto& e : std::filesystem::directory_iterator(pasta_ / "capturas", ec)) {
    std::string f = e.path().filename().string();
    // The backend writes to a .tmp name and renames it when done, so skipping that ending leaves
    // out documents still being written.
    if (f.starts_with(fila + "-") && !f.ends_with(".tmp")) ++n;
  }
  return n;
}

// `n` has to be at least 1, because n - 1 is the index into the sorted list.
std::optional<std::string> CupsPrivado::esperar_captura(const std::string& fila, int n,
                                                        std::chrono::milliseconds limite) const {
  auto fim = std::chrono::steady_clock::now() + limite;
  // The folder is read before the time is checked, so even a limit of zero gets one look.
  while (true) {
    std::vector<std::pair<long, std::filesystem::path>> feitas;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(pasta_ / "capturas", ec)) {
      std::string f = e.path().filename().string();
      if (!f.starts_with(fila + "-") || f.ends_with(".tmp")) continue;
      // Sorting by the job number as a number puts Caixa-9 before Caixa-10, which an order by name
      // would reverse.
      feitas.emplace_back(std::strtol(f.c_str() + fila.size() + 1, nullptr, 10), e.path());
    }
    std::sort(feitas.begin(), feitas.end());
    // The n-th document is picked by job number among those finished at this moment, not by the
    // time it arrived.
    if (static_cast<int>(feitas.size()) >= n) {
      std::ifstream f(feitas[static_cast<std::size_t>(n - 1)].second, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
    }
    if (std::chrono::steady_clock::now() >= fim) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Keeps only the lines that start with "E ", the error level of the CUPS log. A log that cannot be
// opened gives an empty text.
std::string CupsPrivado::registo() const {
  std::ifstream f(pasta_ / "log/error_log");
  std::stringstream s;
  s << f.rdbuf();
  std::string t = s.str();
  // The errors are what a failure message needs.
  std::string erros;
  std::istringstream linhas(t);
  for (std::string l; std::getline(linhas, l);)
    if (l.starts_with("E ")) erros += l + "\n";
  return erros;
}

}  // namespace pratovia::testing
