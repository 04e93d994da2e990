#include "platform/pasta_execucao.hpp"

#include <fcntl.h>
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

// The runtime folder itself.
std::expected<void, std::string> verificar_propria(const fs::path& pasta, const struct stat& info) {
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} não é uma pasta", pasta.string()));
  if (info.st_uid != ::geteuid())
    return std::unexpected(
        fmt::format("{} pertence a outra conta (uid {})", pasta.string(), info.st_uid));
  if ((info.st_mode & 077) != 0)
    return std::unexpected(
        fmt::format("{} tem o modo {:04o}, não 0700", pasta.string(), info.st_mode & 07777));
  return {};
}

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

}  // namespace

std::expected<PastaExecucao, std::string> abrir_pasta_execucao_propria(const fs::path& pasta) {
  if (!pasta.is_absolute())
    return std::unexpected(fmt::format("{} não é um caminho absoluto", pasta.string()));

  // The path is walked one folder at a time from /, each opened relative to the one before
  // without following a link and checked on its descriptor, so what is checked is what is
  // opened. A link on the way is followed only when root or the user made it (the folder that
  // holds it was checked, so nobody else can replace it); the folder itself is never a link.
  std::deque<std::string> resto = componentes(pasta);
  fs::path onde = "/";
  int ligacoes = 0;
  Descritor atual = abrir_raiz(resto.empty() ? O_RDONLY : O_PATH);
  for (;;) {
    struct stat info {};
    if (::fstat(atual.fd(), &info) != 0) return std::unexpected(erro_sistema(onde, errno));
    if (resto.empty()) {
      if (auto r = verificar_propria(pasta, info); !r) return std::unexpected(r.error());
      return PastaExecucao{pasta, std::make_shared<const Descritor>(std::move(atual))};
    }
    if (auto r = verificar_acima(pasta, onde, info); !r) return std::unexpected(r.error());

    const std::string nome = std::move(resto.front());
    resto.pop_front();
    const bool ultima = resto.empty();
    struct stat entrada {};
    if (::fstatat(atual.fd(), nome.c_str(), &entrada, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(erro_sistema(pasta, errno));
    if (S_ISLNK(entrada.st_mode)) {
      if (ultima) return std::unexpected(fmt::format("{} não é uma pasta", pasta.string()));
      if (!conta_confiavel(entrada.st_uid))
        return std::unexpected(
            fmt::format("{}: a ligação {} acima dela pertence a outra conta (uid {})",
                        pasta.string(), (onde / nome).string(), entrada.st_uid));
      auto alvo = ler_ligacao(atual.fd(), nome);
      if (!alvo || ++ligacoes > LIGACOES_MAXIMAS)
        return std::unexpected(erro_sistema(pasta, ELOOP));
      const fs::path destino(*alvo);
      auto partes = componentes(destino);
      resto.insert(resto.begin(), partes.begin(), partes.end());
      if (destino.is_absolute()) {
        onde = "/";
        atual = abrir_raiz(O_PATH);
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

}  // namespace pratovia::plataforma

namespace pratovia::plataforma {

std::expected<PastaExecucao, std::string> pasta_execucao_reserva(const LerVariavel& ler) {
  auto cache = pasta_cache_utilizador(ler);
  if (!cache) return std::unexpected(cache.error());
  std::error_code ec;
  fs::create_directories(*cache, ec);
  // A link at ~/.cache (to another disk, say) is the user's choice: it is followed here.
  Descritor pasta(::open(cache->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pasta)
    return std::unexpected(fmt::format("não foi possível criar a pasta {}: {}", cache->string(),
                                       std::strerror(errno)));
  struct stat info {};
  if (::fstat(pasta.fd(), &info) != 0) return std::unexpected(erro_sistema(*cache, errno));
  if (info.st_uid != ::geteuid())
    return std::unexpected(
        fmt::format("{} pertence a outra conta (uid {})", cache->string(), info.st_uid));
  if ((info.st_mode & 077) != 0 && ::fchmod(pasta.fd(), 0700) != 0)
    return std::unexpected(erro_sistema(*cache, errno));
  return PastaExecucao{*cache, std::make_shared<const Descritor>(std::move(pasta))};
}

std::expected<PastaExecucao, std::string> pasta_execucao_utilizador(const LerVariavel& ler,
                                                                    std::string* aviso) {
  if (auto valor = ler(VARIAVEL); valor && !valor->empty()) {
    auto propria = abrir_pasta_execucao_propria(*valor);
    if (propria) return propria;
    if (aviso) *aviso = fmt::format("{} não usada: {}", VARIAVEL, propria.error());
  }
  return pasta_execucao_reserva(ler);
}

void sem_variavel_execucao(char** argv) {
  const std::string prefixo = fmt::format("{}=", VARIAVEL);
  std::vector<char*> ambiente;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefixo)) ambiente.push_back(*e);
  ambiente.push_back(nullptr);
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

namespace {

bool escrever_tudo(int fd, std::string_view dados) {
  while (!dados.empty()) {
    const ssize_t n = ::write(fd, dados.data(), dados.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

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
