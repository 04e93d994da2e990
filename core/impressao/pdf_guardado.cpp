#include "core/impressao/pdf_guardado.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/impressao/explorador.hpp"
#include "core/texto.hpp"

namespace pratovia {
namespace {

std::vector<char32_t> caracteres(std::string_view texto) {
  std::vector<char32_t> saida;
  const auto* s = reinterpret_cast<const uint8_t*>(texto.data());
  const auto n = static_cast<int32_t>(texto.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    saida.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return saida;
}

std::string utf8(const std::vector<char32_t>& cs) {
  std::string saida;
  for (char32_t c : cs) {
    uint8_t b[4];
    int32_t i = 0;
    U8_APPEND_UNSAFE(b, i, static_cast<UChar32>(c));  // every c is a scalar value
    saida.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(i));
  }
  return saida;
}

Erro erro_sistema(std::string mensagem, int codigo) {
  return erro_com_causa(
      std::move(mensagem),
      erro_simples(fmt::format("{} (os error {})", std::strerror(codigo), codigo)));
}

// Closes the descriptor and removes the temporary file unless it was renamed into place.
struct FicheiroTemporario {
  std::filesystem::path caminho;
  int fd = -1;
  bool colocado = false;

  FicheiroTemporario() = default;
  FicheiroTemporario(const FicheiroTemporario&) = delete;
  FicheiroTemporario& operator=(const FicheiroTemporario&) = delete;
  ~FicheiroTemporario() {
    if (fd >= 0) ::close(fd);
    if (!colocado && !caminho.empty()) ::unlink(caminho.c_str());
  }
};

// A new file of a name nobody else uses, in `pasta` (the same file system as the target, so
// that the rename is atomic). Hidden, and short whatever the target's name.
int criar_temporario(const std::filesystem::path& pasta, FicheiroTemporario& t) {
  std::random_device aleatorio;
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    t.caminho = pasta / fmt::format(".pratovia-{:08x}.tmp", aleatorio());
    t.fd = ::open(t.caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (t.fd >= 0) return 0;
    const int codigo = errno;
    t.caminho.clear();
    if (codigo != EEXIST) return codigo;
  }
  return EEXIST;
}

int escrever_tudo(int fd, std::string_view bytes) {
  std::size_t escrito = 0;
  while (escrito < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + escrito, bytes.size() - escrito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    escrito += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes the whole PDF into a temporary file beside `caminho`, makes it durable and renames it
// over `caminho`: a reader sees the old file or the new one, never part of one. Two saves of
// the same name each rename a whole file; the last rename decides the content. 0 or errno.
int gravar_por_cima(const std::filesystem::path& caminho, std::string_view bytes) {
  FicheiroTemporario t;
  if (int codigo = criar_temporario(caminho.parent_path(), t)) return codigo;
  if (int codigo = escrever_tudo(t.fd, bytes)) return codigo;
  if (::fsync(t.fd) != 0) return errno;
  const int fd = std::exchange(t.fd, -1);
  if (::close(fd) != 0) return errno;
  if (::rename(t.caminho.c_str(), caminho.c_str()) != 0) return errno;
  t.colocado = true;
  // The new name lasts a crash only once the folder is synced; the file is whole either way.
  if (int pasta = ::open(caminho.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      pasta >= 0) {
    (void)::fsync(pasta);
    ::close(pasta);
  }
  return 0;
}

bool iguais_sem_caixa_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Linux takes at most 255 bytes in a file name, and 120 characters of three or four bytes
// each are more: characters go from the end of the name, never from its extension, until it
// fits. The cut falls between characters, so the name stays valid UTF-8.
std::string encurtar_ate_caber(std::string_view nome, std::string_view sufixo) {
  std::string_view final_do_nome = sufixo;
  if (nome.size() > sufixo.size() &&
      iguais_sem_caixa_ascii(nome.substr(nome.size() - sufixo.size()), sufixo)) {
    final_do_nome = nome.substr(nome.size() - sufixo.size());
    nome.remove_suffix(sufixo.size());
  }
  std::vector<char32_t> base = caracteres(nome);
  std::size_t bytes = utf8(base).size();
  while (!base.empty() && bytes + final_do_nome.size() > LIMITE_BYTES_NOME_FICHEIRO) {
    bytes -= static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(base.back())));
    base.pop_back();
  }
  return (base.empty() ? std::string("documento") : utf8(base)) + std::string(final_do_nome);
}

}  // namespace

bool caracter_proibido(char32_t c) {
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default:
      return false;
  }
}

std::string nome_ficheiro_seguro(std::string_view desejado, std::string_view extensao) {
  std::vector<char32_t> nome = caracteres(desejado);
  for (char32_t& c : nome)
    if (caracter_proibido(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U'_';
  auto aparar = [&](auto remover) {
    std::size_t inicio = 0, fim = nome.size();
    while (inicio < fim && remover(nome[inicio])) ++inicio;
    while (fim > inicio && remover(nome[fim - 1])) --fim;
    nome = std::vector<char32_t>(nome.begin() + static_cast<std::ptrdiff_t>(inicio),
                                 nome.begin() + static_cast<std::ptrdiff_t>(fim));
  };
  aparar([](char32_t c) { return espaco_branco(c); });
  aparar([](char32_t c) { return c == U'.'; });
  if (nome.size() > LIMITE_NOME_FICHEIRO) nome.resize(LIMITE_NOME_FICHEIRO);
  std::string texto = nome.empty() ? std::string("documento") : utf8(nome);

  std::string_view ext = extensao;
  while (ext.starts_with('.')) ext.remove_prefix(1);
  const std::string sufixo = "." + std::string(ext);
  std::string final = minusculas(texto).ends_with(sufixo) ? texto : texto + sufixo;
  return final.size() <= LIMITE_BYTES_NOME_FICHEIRO ? final : encurtar_ate_caber(final, sufixo);
}

Resultado<std::filesystem::path> gravar_pdf_em(const std::filesystem::path& pasta,
                                               std::string_view bytes, std::string_view desejado) {
  if (bytes.size() < 5 || !bytes.starts_with("%PDF-"))
    return std::unexpected(erro_simples(std::string(MENSAGEM_NAO_E_PDF)));
  const std::filesystem::path caminho = pasta / nome_ficheiro_seguro(desejado, "pdf");
  if (int codigo = gravar_por_cima(caminho, bytes))
    return std::unexpected(
        erro_sistema("Não foi possível gravar " + caminho_para_texto(caminho), codigo));
  return caminho;
}

}  // namespace pratovia
