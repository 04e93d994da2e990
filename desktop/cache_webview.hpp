#pragma once

// The web view's cache clean-up after a change of version: on the first start of a new
// version, the four cache folders of the web view's profile are deleted, so the new version
// starts with nothing cached by an older one. The marker "versao-webview.txt" in the data
// folder remembers the version whose start last did it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pratovia::desktop {

class Aplicacao;

inline constexpr std::string_view VERSAO_DESKTOP = "0.5.0";
inline constexpr std::string_view FICHEIRO_MARCA_WEBVIEW = "versao-webview.txt";
inline constexpr std::string_view PASTA_WEBVIEW = "EBWebView";
inline constexpr std::string_view PERFIL_WEBVIEW = "Default";
// In the order they are handled. WebKitGTK's disk cache lives in "Cache" and its service
// workers in "Service Worker"; the other two have no counterpart and are simply absent.
inline constexpr std::string_view PASTAS_CACHE_WEBVIEW[] = {"Cache", "Code Cache", "GPUCache",
                                                            "Service Worker"};

inline constexpr std::string_view MENSAGEM_CACHE_LIMPA = "cache do WebView2 limpa (nova versão)";
inline constexpr std::string_view MENSAGEM_CACHE_FALHOU =
    "não foi possível limpar a cache do WebView2";

// The file-system operations of the clean-up; tests replace some (a folder that cannot be
// deleted cannot be made with permissions when running as root).
struct OperacoesFicheiros {
  // The whole file, or nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::filesystem::path&)> ler;
  // Whether the path exists; nothing when the file system cannot tell.
  std::function<std::optional<bool>(const std::filesystem::path&)> existe;
  // Deletes the folder with everything in it; the error's text on failure.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> remover_tudo;
  std::function<bool(const std::filesystem::path&)> criar_pastas;
  // Creates or empties the file and writes `conteudo`.
  std::function<bool(const std::filesystem::path&, std::string_view conteudo)> escrever;
};

OperacoesFicheiros operacoes_ficheiros_reais();

// The web view's profile folder under the local application data folder.
std::filesystem::path pasta_perfil_webview(const std::filesystem::path& pasta_local);

// The path's debug form: in double quotes, backslashes and quotes escaped.
std::string texto_depuracao(const std::filesystem::path& caminho);

// Never fails; logs what it deletes or fails to delete (target "pratovia_desktop").
void limpar_cache_webview(const Aplicacao& app, const std::filesystem::path& pasta_dados);

}  // namespace pratovia::desktop
