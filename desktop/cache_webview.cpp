/*
 * Deletes the web view's cache folders when the version in the marker file differs from the
 * running one, then rewrites the marker. File access goes through a table of replaceable functions
 * taken from the application handle; the real ones report failures as values through error codes
 * and stream states. The marker is compared first, the folders are handled one by one, and the
 * marker is written last.
 */
#include "desktop/cache_webview.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log/log.hpp"
#include "core/texto.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/configurar_app.hpp"

namespace pratovia::desktop {

namespace fs = std::filesystem;

OperacoesFicheiros operacoes_ficheiros_reais() {
  OperacoesFicheiros f;
  f.ler = [](const fs::path& caminho) -> std::optional<std::string> {
    std::ifstream entrada(caminho, std::ios::binary);
    if (!entrada) return std::nullopt;
    std::string conteudo((std::istreambuf_iterator<char>(entrada)),
                         std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal; only a read error discards what was collected.
    if (entrada.bad()) return std::nullopt;
    return conteudo;
  };
  f.existe = [](const fs::path& caminho) -> std::optional<bool> {
    std::error_code ec;
    // Does not follow links, so a dangling link counts as present and remover_tudo, which removes
    // the link and not its target, can clear it.
    const auto estado = fs::symlink_status(caminho, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return fs::exists(estado);
  };
  f.remover_tudo = [](const fs::path& caminho) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove_all(caminho, ec);
    if (ec) return std::unexpected(tornar_utf8_valido(ec.message()));
    return {};
  };
  f.criar_pastas = [](const fs::path& caminho) {
    std::error_code ec;
    fs::create_directories(caminho, ec);
    // create_directories returns false for a folder that already exists, so the result comes from
    // asking whether the folder is there now.
    return fs::is_directory(caminho, ec);
  };
  f.escrever = [](const fs::path& caminho, std::string_view conteudo) {
    std::ofstream saida(caminho, std::ios::binary | std::ios::trunc);
    if (!saida) return false;
    saida.write(conteudo.data(), static_cast<std::streamsize>(conteudo.size()));
    // Closing flushes the buffer, so a write error that shows up only then, such as a full disk,
    // is still seen by the test below.
    saida.close();
    return !saida.fail();
  };
  return f;
}

fs::path pasta_perfil_webview(const fs::path& pasta_local) {
  return sem_prefixo_verbatim(pasta_local) / PASTA_WEBVIEW / PERFIL_WEBVIEW;
}

std::string texto_depuracao(const fs::path& caminho) {
  // A path may hold arbitrary bytes; they are made valid before going into the log. Example: a"b
  // comes out as "a\"b" with the outer quotes.
  const std::string texto = tornar_utf8_valido(caminho.native());
  std::string saida = "\"";
  for (char c : texto) {
    switch (c) {
      case '\\':
        saida += "\\\\";
        break;
      case '"':
        saida += "\\\"";
        break;
      case '\n':
        saida += "\\n";
        break;
      case '\r':
        saida += "\\r";
        break;
      case '\t':
        saida += "\\t";
        break;
      default:
        saida.push_back(c);
    }
  }
  saida.push_back('"');
  return saida;
}

namespace {

bool mesma_versao(const OperacoesFicheiros& f, const fs::path& marca) {
  auto conteudo = f.ler(marca);
  // An unreadable or ill-formed marker counts as another version and leads to a clean-up.
  if (!conteudo || !utf8_valido(*conteudo)) return false;
  // Trimming lets a marker ending in a newline match. The test is plain equality, so going back to
  // an older version also cleans.
  return aparar_espacos(*conteudo) == VERSAO_DESKTOP;
}

}  // namespace

void limpar_cache_webview(const Aplicacao& app, const fs::path& pasta_dados) {
  const auto& f = app.ficheiros();
  const fs::path marca = pasta_dados / FICHEIRO_MARCA_WEBVIEW;
  if (mesma_versao(f, marca)) return;

  // A local folder that cannot be resolved deletes nothing; the marker is still written.
  if (auto local = app.pasta_local()) {
    const fs::path perfil = pasta_perfil_webview(*local);
    for (std::string_view nome : PASTAS_CACHE_WEBVIEW) {
      const fs::path alvo = perfil / nome;
      auto existe = f.existe(alvo);
      // Skips a folder that is absent and also one whose existence the file system could not tell.
      if (!existe || !*existe) continue;
      // A failed deletion is logged and the loop moves on to the next folder.
      if (auto removida = f.remover_tudo(alvo)) {
        log::info("pratovia_desktop", MENSAGEM_CACHE_LIMPA, {{"alvo", texto_depuracao(alvo)}});
      } else {
        log::aviso("pratovia_desktop", MENSAGEM_CACHE_FALHOU,
                   {{"erro", removida.error()}, {"alvo", texto_depuracao(alvo)}});
      }
    }
  }

  // Both failures are ignored: the next start then simply runs the clean-up again.
  f.criar_pastas(pasta_dados);
  // Written after the deletions, so a start interrupted midway leaves the old marker and the
  // clean-up runs again. The folder has to exist by now, since opening a file does not create its
  // parents.
  f.escrever(marca, VERSAO_DESKTOP);
}

}  // namespace pratovia::desktop
