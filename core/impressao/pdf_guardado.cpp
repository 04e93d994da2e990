#include "core/impressao/pdf_guardado.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <system_error>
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

enum class Gravacao { gravado, existe, falhou };

// Creates the file only when no file of that name exists, so nothing is ever replaced.
Gravacao gravar_novo(const std::filesystem::path& caminho, std::string_view bytes, int& codigo) {
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    codigo = errno;
    return codigo == EEXIST ? Gravacao::existe : Gravacao::falhou;
  }
  std::size_t escrito = 0;
  while (escrito < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + escrito, bytes.size() - escrito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      codigo = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(caminho.c_str());  // a half-written PDF is worth nothing
      return Gravacao::falhou;
    }
    escrito += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    codigo = errno;
    ::unlink(caminho.c_str());
    return Gravacao::falhou;
  }
  return Gravacao::gravado;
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
  if (minusculas(texto).ends_with(sufixo)) return texto;
  return texto + sufixo;
}

Resultado<std::filesystem::path> gravar_pdf_em(const std::filesystem::path& pasta,
                                               std::string_view bytes, std::string_view desejado) {
  if (bytes.size() < 5 || !bytes.starts_with("%PDF-"))
    return std::unexpected(erro_simples(std::string(MENSAGEM_NAO_E_PDF)));
  const std::filesystem::path nome = nome_ficheiro_seguro(desejado, "pdf");
  const std::filesystem::path primeiro = pasta / nome;
  const std::string base = nome.stem().native();
  const std::string extensao = nome.extension().native();
  constexpr int TENTATIVAS = 10'000;
  for (int i = 1; i <= TENTATIVAS; ++i) {
    const std::filesystem::path caminho =
        i == 1 ? primeiro : pasta / fmt::format("{} ({}){}", base, i, extensao);
    int codigo = 0;
    switch (gravar_novo(caminho, bytes, codigo)) {
      case Gravacao::gravado:
        return caminho;
      case Gravacao::existe:
        continue;
      case Gravacao::falhou:
        return std::unexpected(
            erro_sistema("Não foi possível gravar " + caminho_para_texto(caminho), codigo));
    }
  }
  return std::unexpected(
      erro_sistema("Não foi possível gravar " + caminho_para_texto(primeiro), EEXIST));
}

}  // namespace pratovia
