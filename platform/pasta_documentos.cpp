/*
 * Finds the user's Documents folder by reading the XDG user-dirs file, and holds the one localizer
 * the whole process shares. A lookup settles the home folder first, then the configuration folder,
 * then parses the file's text; a missing file or an unusable value falls back to the home folder.
 * The shared localizer sits in one slot that is read and swapped under a mutex, while the lookup
 * itself runs outside that lock.
 */
#include "platform/pasta_documentos.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace pratovia::plataforma {

namespace {

std::string_view aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // getline leaves the '\r' of a CRLF line in place, so it is trimmed here, at the end only.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The shell word of an assignment: double quotes with their backslash escapes, or a bare word.
std::string palavra(std::string_view v) {
  std::string r;
  if (!v.empty() && v.front() == '"') {
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') break;
      // A backslash before any other character stays in the value: \$ gives $, but \n gives both
      // characters.
      if (c == '\\' && i + 1 < v.size() &&
          (v[i + 1] == '"' || v[i + 1] == '\\' || v[i + 1] == '$' || v[i + 1] == '`')) {
        r += v[++i];
        continue;
      }
      r += c;
    }
    return r;
  }
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '#') break;
    r += c;
  }
  return r;
}

// Empty when the account has no entry or the lookup fails. The entry's strings live in `memoria`,
// so the path is copied out before returning.
std::string casa_do_utilizador() {
  long tamanho = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> memoria(tamanho > 0 ? static_cast<std::size_t>(tamanho) : 16384);
  passwd pw{};
  passwd* r = nullptr;
  if (::getpwuid_r(::getuid(), &pw, memoria.data(), memoria.size(), &r) == 0 && r && r->pw_dir)
    return r->pw_dir;
  return {};
}

class LocalizadorXdg final : public LocalizadorDocumentos {
 public:
  std::optional<std::filesystem::path> pasta_documentos() const override {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return pasta_documentos_xdg(home ? home : "", config ? config : "");
  }
};

std::mutex guarda_localizador;
// Built on first use; callers hold `guarda_localizador` for as long as they use the reference.
std::shared_ptr<const LocalizadorDocumentos>& localizador_atual() {
  static std::shared_ptr<const LocalizadorDocumentos> atual = localizador_xdg();
  return atual;
}

}  // namespace

std::optional<std::filesystem::path> ler_user_dirs(std::string_view texto,
                                                   const std::filesystem::path& home) {
  std::optional<std::filesystem::path> encontrado;
  bool visto = false;
  std::string valor;
  std::istringstream linhas{std::string(texto)};
  for (std::string linha; std::getline(linhas, linha);) {
    std::string_view l = aparar(linha);
    constexpr std::string_view chave = "XDG_DOCUMENTS_DIR=";
    if (!l.starts_with(chave)) continue;
    valor = palavra(l.substr(chave.size()));
    visto = true;
  }
  // An empty last assignment gives nothing, even when an earlier line had a value.
  if (!visto || valor.empty()) return std::nullopt;
  for (std::string_view prefixo : {"$HOME", "${HOME}"}) {
    // The name must end there or meet a slash: $HOMEX/a does not match and is then refused as not
    // absolute.
    if (valor.starts_with(prefixo) &&
        (valor.size() == prefixo.size() || valor[prefixo.size()] == '/')) {
      if (home.empty()) return std::nullopt;
      std::string resto = valor.substr(prefixo.size());
      // Joined as text, because path's / operator would drop the home before "/Docs": /home/ana
      // and $HOME/Docs give /home/ana/Docs.
      return std::filesystem::path(home.string() + resto).lexically_normal();
    }
  }
  if (valor.front() != '/') return std::nullopt;
  return std::filesystem::path(valor).lexically_normal();
}

std::optional<std::filesystem::path> pasta_documentos_xdg(std::string_view home,
                                                          std::string_view config_home) {
  std::string casa(home);
  if (casa.empty()) casa = casa_do_utilizador();
  std::filesystem::path config;
  // A relative configuration folder is ignored, as if unset.
  if (!config_home.empty() && config_home.front() == '/')
    config = std::filesystem::path(config_home);
  else if (!casa.empty())
    config = std::filesystem::path(casa) / ".config";
  if (!config.empty()) {
    std::ifstream ficheiro(config / "user-dirs.dirs");
    if (ficheiro) {
      std::stringstream texto;
      texto << ficheiro.rdbuf();
      if (auto p = ler_user_dirs(texto.str(), casa)) return p;
    }
  }
  if (casa.empty()) return std::nullopt;
  return std::filesystem::path(casa);
}

std::shared_ptr<const LocalizadorDocumentos> localizador_xdg() {
  static const auto unico = std::make_shared<const LocalizadorXdg>();
  return unico;
}

std::shared_ptr<const LocalizadorDocumentos> localizador_documentos() {
  std::lock_guard bloqueio(guarda_localizador);
  // The caller gets its own reference, so a localizer replaced meanwhile lives until the caller
  // lets go.
  return localizador_atual();
}

std::shared_ptr<const LocalizadorDocumentos> substituir_localizador_documentos(
    std::shared_ptr<const LocalizadorDocumentos> novo) {
  std::lock_guard bloqueio(guarda_localizador);
  auto antigo = std::move(localizador_atual());
  localizador_atual() = std::move(novo);
  return antigo;
}

}  // namespace pratovia::plataforma
