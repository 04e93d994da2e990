/*
 * Resolves the program's folder afresh on each call, creating it when missing, and decides whether
 * a path lies inside it by comparing canonical paths. The containment test goes through the folder
 * function, so merely asking about a path can create the folder. A failure to find or create it
 * becomes an error text in the one and plain false in the other.
 */
#include "core/impressao/documentos.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/texto.hpp"
#include "platform/pasta_documentos.hpp"

namespace pratovia {

std::expected<std::filesystem::path, Erro> pasta_documentos(std::string_view subpasta) {
  auto base = plataforma::localizador_documentos()->pasta_documentos();
  if (!base) return std::unexpected(erro_simples("Não foi possível encontrar a pasta Documentos"));
  std::filesystem::path pasta = *base / "Pratovia" / std::filesystem::path(subpasta);
  std::error_code ec;
  std::filesystem::create_directories(pasta, ec);
  // create_directories says nothing when the path is a plain file.
  if (!ec && !std::filesystem::is_directory(pasta, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return std::unexpected(
        erro_com_causa(fmt::format("Não foi possível criar {}", tornar_utf8_valido(pasta.string())),
                       erro_simples(tornar_utf8_valido(ec.message()))));
  return pasta;
}

bool dentro_da_pasta(const std::filesystem::path& caminho) {
  auto pasta = pasta_documentos("");
  if (!pasta) return false;
  std::error_code ec;
  std::filesystem::path a = std::filesystem::canonical(*pasta, ec);
  if (ec) return false;
  // `canonical` fails on a path that does not exist, so a file still to be created gives false;
  // callers test its parent folder instead.
  std::filesystem::path b = std::filesystem::canonical(caminho, ec);
  if (ec) return false;
  // Component by component: a sibling "Pratovia2" is not inside "Pratovia".
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end(); ++i, ++j) {
    if (j == b.end() || *i != *j) return false;
  }
  return true;
}

}  // namespace pratovia
