#include "desktop/configurar_app.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/estado/cliente_web.hpp"
#include "core/estado/configuracao.hpp"
#include "core/estado/estado.hpp"
#include "core/log/log.hpp"
#include "core/propagar.hpp"
#include "core/texto.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/bandeja.hpp"
#include "desktop/cache_webview.hpp"
#include "desktop/janela.hpp"
#include "desktop/nativo.hpp"
#include "desktop/painel.hpp"

namespace pratovia::desktop {

bool arrancou_minimizado(const std::vector<std::string>& argumentos) {
  return std::ranges::find(argumentos, ARGUMENTO_MINIMIZADO) != argumentos.end();
}

std::filesystem::path sem_prefixo_verbatim(std::filesystem::path caminho) {
  const std::string texto = tornar_utf8_valido(caminho.native());
  constexpr std::string_view UNC = "\\\\?\\UNC\\";
  constexpr std::string_view VERBATIM = "\\\\?\\";
  if (texto.starts_with(UNC)) return std::filesystem::path("\\\\" + texto.substr(UNC.size()));
  if (texto.starts_with(VERBATIM)) return std::filesystem::path(texto.substr(VERBATIM.size()));
  return caminho;
}

std::optional<std::string> aviso_cloud_url(const std::string& cloud_url) {
  if (endereco_web_valido(cloud_url)) return std::nullopt;
  // Quoted and escaped: the value is outside input, and may be empty or hold a line break.
  return fmt::format(
      "PRATOVIA_CLOUD_URL={:?} não é um endereço http:// nem https://: as "
      "operações ficam à espera",
      cloud_url);
}

Resultado<void> configurar_app(const Aplicacao& app) {
  // 1. The tray state first: every later stage and handler may look for it.
  app.gerir(std::make_shared<EstadoNativo>());

  // 2.
  const bool minimizado = arrancou_minimizado(app.argumentos());

  // 3.
  auto pasta_dados = app.pasta_dados();
  if (!pasta_dados) return std::unexpected(erro_simples(pasta_dados.error()));

  // 4. Never fails.
  limpar_cache_webview(app, *pasta_dados);

  // 5. Opens the store on this thread.
  Configuracao configuracao = ler_configuracao(*pasta_dados, PORTA_PADRAO);
  if (auto aviso = aviso_cloud_url(configuracao.cloud_url)) log::aviso("pratovia_desktop", *aviso);
  PRATOVIA_ATRIBUIR(EstadoPartilhado estado, criar_estado(std::move(configuracao)));

  // 6. The main thread waits until the server has bound its port.
  PRATOVIA_ATRIBUIR(const std::uint16_t porta, app.servicos().iniciar_servidor(app, estado));

  // 7.
  app.servicos().iniciar_sincronizacao(estado);

  // 8.
  instalar_callbacks(app, estado);

  // 9.
  PRATOVIA_VERIFICAR(criar_bandeja(app, estado));

  // 10.
  registar_ponte(app, std::move(estado), porta);

  // 11.
  PRATOVIA_ATRIBUIR(auto janela, criar_janela_principal(app, minimizado));

  // 12, 13.
  auto pacote = procurar_pacote_dashboard();
  arrancar_lancador_dashboard(app, std::move(janela), *pasta_dados, std::move(pacote), porta);
  return {};
}

std::string mensagem_falha_configuracao(const Erro& erro) {
  // The causes too: "não foi possível abrir …" alone does not say that the disk is full.
  std::string mensagem = "Failed to setup app: " + erro.texto();
  for (const Erro* causa = erro.causa.get(); causa; causa = causa->causa.get())
    mensagem += ": " + causa->texto();
  return mensagem;
}

}  // namespace pratovia::desktop
