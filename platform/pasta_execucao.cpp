#include "platform/pasta_execucao.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace pratovia::plataforma {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view VARIAVEL = "XDG_RUNTIME_DIR";
constexpr std::string_view VARIAVEL_CACHE = "XDG_CACHE_HOME";
// As the kernel's own limit on links followed in one lookup.
constexpr int LIGACOES_MAXIMAS = 40;

std::string erro_sistema(const fs::path& onde, int erro) {
  return fmt::format("{}: {}", onde.string(), std::strerror(erro));
}

bool conta_confiavel(uid_t dono) {
  return dono == 0 || dono == ::geteuid();
}

// A folder above the runtime folder: nobody but root or the user may rename or replace what
// it holds. The sticky bit lets others write in it but not move entries they do not own.
std::expected<void, std::string> verificar_acima(const fs::path& pasta, const fs::path& onde,
                                                 const struct stat& info) {
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{}: {} não é uma pasta", pasta.string(), onde.string()));
  if (!conta_confiavel(info.st_uid))
    return std::unexpected(fmt::format("{}: a pasta {} acima dela pertence a outra conta (uid {})",
                                       pasta.string(), onde.string(), info.st_uid));
  if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0)
    return std::unexpected(
        fmt::format("{}: a pasta {} acima dela pode ser alterada por outras contas (modo {:04o})",
                    pasta.string(), onde.string(), info.st_mode & 07777));
  return {};
}

// A folder of the user's own, whatever its mode.
std::expected<void, std::string> verificar_do_utilizador(const fs::path& pasta,
                                                         const struct stat& info) {
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} não é uma pasta", pasta.string()));
  if (info.st_uid != ::geteuid())
    return std::unexpected(
        fmt::format("{} pertence a outra conta (uid {})", pasta.string(), info.st_uid));
  return {};
}

// The runtime folder itself.
std::expected<void, std::string> verificar_propria(const fs::path& pasta, const struct stat& info) {
  if (auto r = verificar_do_utilizador(pasta, info); !r) return r;
  if ((info.st_mode & 077) != 0)
    return std::unexpected(
        fmt::format("{} tem o modo {:04o}, não 0700", pasta.string(), info.st_mode & 07777));
  return {};
}

// The stand-in itself: nobody else may add, rename or replace what it holds; reading it only
// shows names.
std::expected<void, std::string> verificar_reserva(const fs::path& pasta, const struct stat& info) {
  if (auto r = verificar_do_utilizador(pasta, info); !r) return r;
  if ((info.st_mode & 022) != 0)
    return std::unexpected(fmt::format("{} pode ser alterada por outras contas (modo {:04o})",
                                       pasta.string(), info.st_mode & 07777));
  return {};
}

// What the walk asks of the folder at its end.
struct Regra {
  std::expected<void, std::string> (*verificar)(const fs::path&, const struct stat&);
  bool ligacao_no_fim;  // the last name may be a link of root's or the user's
  bool criar;           // folders missing on the way are made (0700)
};

constexpr Regra REGRA_EXECUCAO{verificar_propria, false, false};
constexpr Regra REGRA_RESERVA{verificar_reserva, true, true};

std::deque<std::string> componentes(const fs::path& caminho) {
  std::deque<std::string> partes;
  for (const auto& parte : caminho.relative_path())
    if (!parte.empty() && parte != ".") partes.push_back(parte.string());
  return partes;
}

// Checked like any other folder on the way (a failed open fails that check's fstat).
Descritor abrir_raiz(int modo) {
  return Descritor(::open("/", modo | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> ler_ligacao(int pasta, const std::string& nome) {
  std::vector<char> alvo(PATH_MAX);
  const ssize_t n = ::readlinkat(pasta, nome.c_str(), alvo.data(), alvo.size());
  if (n < 0 || static_cast<std::size_t>(n) >= alvo.size()) return std::nullopt;
  return std::string(alvo.data(), static_cast<std::size_t>(n));
}

// The path is walked one folder at a time from /, each opened relative to the one before
// without following a link and checked on its descriptor, so what is checked is what is
// opened. A link on the way is followed only when root or the user made it (the folder that
// holds it was checked, so nobody else can replace it).
std::expected<PastaExecucao, std::string> caminhar(const fs::path& pasta, const Regra& regra) {
  if (!pasta.is_absolute())
    return std::unexpected(fmt::format("{} não é um caminho absoluto", pasta.string()));

  std::deque<std::string> resto = componentes(pasta);
  fs::path onde = "/";
  int ligacoes = 0;
  Descritor atual = abrir_raiz(resto.empty() ? O_RDONLY : O_PATH);
  for (;;) {
    struct stat info {};
    if (::fstat(atual.fd(), &info) != 0) return std::unexpected(erro_sistema(onde, errno));
    if (resto.empty()) {
      if (auto r = regra.verificar(pasta, info); !r) return std::unexpected(r.error());
      return PastaExecucao{pasta, std::make_shared<const Descritor>(std::move(atual))};
    }
    if (auto r = verificar_acima(pasta, onde, info); !r) return std::unexpected(r.error());

    const std::string nome = std::move(resto.front());
    resto.pop_front();
    const bool ultima = resto.empty();
    struct stat entrada {};
    int estado = ::fstatat(atual.fd(), nome.c_str(), &entrada, AT_SYMLINK_NOFOLLOW);
    // Made in a folder just checked: nobody else can have put anything in its place.
    if (estado != 0 && errno == ENOENT && regra.criar && nome != "..") {
      if (::mkdirat(atual.fd(), nome.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("não foi possível criar a pasta {}: {}",
                                           (onde / nome).string(), std::strerror(errno)));
      estado = ::fstatat(atual.fd(), nome.c_str(), &entrada, AT_SYMLINK_NOFOLLOW);
    }
    if (estado != 0) return std::unexpected(erro_sistema(pasta, errno));
    if (S_ISLNK(entrada.st_mode)) {
      if (ultima && !regra.ligacao_no_fim)
        return std::unexpected(fmt::format("{} não é uma pasta", pasta.string()));
      if (!conta_confiavel(entrada.st_uid))
        return std::unexpected(fmt::format("{}: a ligação {} {} pertence a outra conta (uid {})",
                                           pasta.string(), (onde / nome).string(),
                                           ultima ? "que a nomeia" : "acima dela", entrada.st_uid));
      auto alvo = ler_ligacao(atual.fd(), nome);
      if (!alvo || ++ligacoes > LIGACOES_MAXIMAS)
        return std::unexpected(erro_sistema(pasta, ELOOP));
      const fs::path destino(*alvo);
      auto partes = componentes(destino);
      resto.insert(resto.begin(), partes.begin(), partes.end());
      if (destino.is_absolute()) {
        onde = "/";
        atual = abrir_raiz(resto.empty() ? O_RDONLY : O_PATH);
      }
      continue;
    }
    Descritor seguinte(
        ::openat(atual.fd(), nome.c_str(),
                 (ultima ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!seguinte) {
      if (errno == ENOTDIR || errno == ELOOP)
        return std::unexpected(
            ultima ? fmt::format("{} não é uma pasta", pasta.string())
                   : fmt::format("{}: {} não é uma pasta", pasta.string(), (onde / nome).string()));
      return std::unexpected(erro_sistema(pasta, errno));
    }
    onde = nome == ".." ? onde.parent_path() : onde / nome;
    atual = std::move(seguinte);
  }
}

}  // namespace

std::expected<PastaExecucao, std::string> abrir_pasta_execucao_propria(const fs::path& pasta) {
  return caminhar(pasta, REGRA_EXECUCAO);
}

std::expected<PastaExecucao, std::string> abrir_pasta_reserva(const fs::path& pasta) {
  return caminhar(pasta, REGRA_RESERVA);
}

}  // namespace pratovia::plataforma

namespace pratovia::plataforma {

fs::path caminho_pasta_reserva(const LerVariavel& ler) {
  if (auto cache = ler(VARIAVEL_CACHE); cache && !cache->empty()) return fs::path(*cache);
  // HOME as it stands, empty or relative too; the account's home folder only without it, and /
  // without that, as GLib does.
  if (auto casa = ler("HOME")) return fs::path(*casa) / ".cache";
  auto casa = pasta_pessoal(ler);
  return (casa ? *casa : fs::path("/")) / ".cache";
}

std::expected<PastaExecucao, std::string> pasta_execucao_reserva(const LerVariavel& ler) {
  const fs::path caminho = caminho_pasta_reserva(ler);
  auto pasta = abrir_pasta_reserva(caminho);
  if (pasta) return pasta;
  const auto cache = ler(VARIAVEL_CACHE);
  return std::unexpected(fmt::format(
      "{} não usada em lugar de {}: {}. Para o programa arrancar, a pasta tem de ser sua e só a "
      "sua conta pode escrever nela, e cada pasta acima dela tem de ser sua ou de root e sem "
      "escrita para outras contas (a não ser com o bit sticky, como /tmp): corrija isso, aponte "
      "{} para uma pasta assim, ou defina {} com uma pasta sua de modo 0700 (como /run/user/{})",
      cache && !cache->empty() ? VARIAVEL_CACHE : "~/.cache", VARIAVEL, pasta.error(),
      VARIAVEL_CACHE, VARIAVEL, ::geteuid()));
}

std::expected<PastaExecucao, std::string> pasta_execucao_utilizador(const LerVariavel& ler,
                                                                    std::string* aviso) {
  // Empty counts as unset for GLib; other libraries and children may take it for the current
  // folder, so it leaves the environment too.
  if (auto valor = ler(VARIAVEL)) {
    auto propria = valor->empty() ? std::unexpected(std::string("o valor está vazio"))
                                  : abrir_pasta_execucao_propria(*valor);
    if (propria) return propria;
    if (aviso) *aviso = fmt::format("{} não usada: {}", VARIAVEL, propria.error());
  }
  return pasta_execucao_reserva(ler);
}

namespace {

// The path this process was started with, when it still names the running image. The kernel
// names a process (/proc/<pid>/comm) after the last part of the path it was started by:
// /proc/self/exe would make every re-run "exe", where ps, pidof and monitors miss it.
const char* caminho_de_arranque() {
  const auto* caminho = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (caminho == nullptr || *caminho == '\0') return nullptr;
  struct stat corre {};
  struct stat nomeado {};
  if (::stat("/proc/self/exe", &corre) != 0 || ::stat(caminho, &nomeado) != 0) return nullptr;
  if (corre.st_dev != nomeado.st_dev || corre.st_ino != nomeado.st_ino) return nullptr;
  return caminho;
}

}  // namespace

void sem_variavel_execucao(char** argv) {
  const std::string prefixo = fmt::format("{}=", VARIAVEL);
  std::vector<char*> ambiente;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefixo)) ambiente.push_back(*e);
  ambiente.push_back(nullptr);
  // The same path, so the same name; the file it names was checked to be the running one (what
  // could replace it there since could have replaced it before this start).
  if (const char* caminho = caminho_de_arranque()) ::execve(caminho, argv, ambiente.data());
  ::execve("/proc/self/exe", argv, ambiente.data());
  // No /proc: this process at least, and the children it starts, go without it.
  ::unsetenv(std::string(VARIAVEL).c_str());
}

std::string caminho_pelo_descritor(const PastaExecucao& pasta, std::string_view nome) {
  if (::access("/proc/self/fd", X_OK) != 0) return (pasta.caminho / nome).string();
  return fmt::format("/proc/self/fd/{}/{}", pasta.descritor(), nome);
}

std::expected<Descritor, std::string> abrir_ficheiro(const PastaExecucao& pasta,
                                                     std::string_view nome) {
  const fs::path caminho = pasta.caminho / nome;
  Descritor ficheiro(::openat(pasta.descritor(), std::string(nome).c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!ficheiro) return std::unexpected(erro_sistema(caminho, errno));
  struct stat info {};
  if (::fstat(ficheiro.fd(), &info) != 0) return std::unexpected(erro_sistema(caminho, errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} não é um ficheiro do utilizador", caminho.string()));
  return ficheiro;
}

std::expected<void, std::string> gravar_ficheiro(const PastaExecucao& pasta, std::string_view nome,
                                                 std::string_view dados) {
  const int dir = pasta.descritor();
  const std::string destino(nome);
  const std::string temporario = destino + ".tmp";
  const fs::path caminho = pasta.caminho / temporario;
  if (::unlinkat(dir, temporario.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(erro_sistema(caminho, errno));
  Descritor ficheiro(::openat(dir, temporario.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!ficheiro) return std::unexpected(erro_sistema(caminho, errno));
  if (!escrever_tudo(ficheiro.fd(), dados) || ::close(ficheiro.largar()) != 0) {
    const int erro = errno;
    ::unlinkat(dir, temporario.c_str(), 0);
    return std::unexpected(erro_sistema(caminho, erro));
  }
  if (::renameat(dir, temporario.c_str(), dir, destino.c_str()) != 0) {
    const int erro = errno;
    ::unlinkat(dir, temporario.c_str(), 0);
    return std::unexpected(erro_sistema(pasta.caminho / destino, erro));
  }
  return {};
}

void remover_ficheiro(const PastaExecucao& pasta, std::string_view nome) {
  ::unlinkat(pasta.descritor(), std::string(nome).c_str(), 0);
}

}  // namespace pratovia::plataforma
