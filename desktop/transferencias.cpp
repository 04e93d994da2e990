#include "desktop/transferencias.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/impressao/documentos.hpp"
#include "core/impressao/explorador.hpp"
#include "core/texto.hpp"
#include "desktop/aplicacao.hpp"
#include "desktop/linha_estado.hpp"

namespace pratovia::desktop {
namespace {

namespace fs = std::filesystem;

// The text after the last ".", unless that "." is the name's first character; it may be
// empty (a name ending in ".").
std::optional<std::string> extensao(const std::string& nome) {
  const auto ponto = nome.rfind('.');
  if (ponto == std::string::npos || ponto == 0) return std::nullopt;
  return nome.substr(ponto + 1);
}

// The destination's last component as text, or "documento" when it ends in a folder.
std::string nome_proposto(fs::path destino) {
  while (destino.has_filename() && destino.filename() == ".") destino = destino.parent_path();
  const fs::path nome = destino.filename();
  if (nome.empty() || nome == "..") return std::string(NOME_SEM_FICHEIRO);
  return tornar_utf8_valido(nome.native());
}

bool pedir_destino(const Aplicacao& app, plataforma::EventoTransferencia& evento) {
  const std::string nome = nome_proposto(evento.destino);
  const bool pdf = minusculas(nome).ends_with(".pdf");
  plataforma::PedidoGuardar pedido;
  pedido.titulo = std::string(TITULO_DIALOGO_GUARDAR);
  pedido.nome_ficheiro = nome;
  // The folder is made before the dialog opens; when it cannot be, the dialog opens where it
  // likes and the download is still offered.
  if (auto pasta = pasta_documentos(pdf ? SUBPASTA_PDF : SUBPASTA_OUTROS))
    pedido.pasta_inicial = *pasta;
  if (auto ext = extensao(nome)) {
    pedido.filtros.push_back(
        {pdf ? std::string(ROTULO_FILTRO_PDF) : fmt::format("Ficheiro .{}", *ext), {*ext}});
  }
  const auto& dialogo = app.servicos().dialogo_guardar;
  std::optional<fs::path> escolhido;
  if (dialogo) escolhido = dialogo->mostrar(pedido);
  if (!escolhido) return false;
  evento.destino = std::move(*escolhido);
  return true;
}

// A PDF once saved: an extension of exactly "pdf" in any ASCII case.
bool e_pdf(const fs::path& caminho) {
  auto ext = extensao(tornar_utf8_valido(caminho.filename().native()));
  if (!ext || ext->size() != 3) return false;
  return std::equal(ext->begin(), ext->end(), "pdf",
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

void concluir(const Aplicacao& app, const plataforma::EventoTransferencia& evento) {
  if (!evento.caminho_final) return;
  const fs::path& caminho = *evento.caminho_final;
  if (!evento.sucesso) {
    notificar(app, std::string(TITULO_FALHA_TRANSFERENCIA), caminho_para_texto(caminho));
    return;
  }
  // Nothing is said when the file cannot be opened or shown.
  if (e_pdf(caminho))
    (void)abrir_no_explorador(caminho);
  else
    (void)mostrar_no_explorador(caminho);
}

}  // namespace

bool ao_transferir(const Aplicacao& app, plataforma::EventoTransferencia& evento) {
  if (evento.tipo == plataforma::TipoTransferencia::pedida) return pedir_destino(app, evento);
  concluir(app, evento);
  return true;
}

void ligar_transferencias(const Aplicacao& app, plataforma::Janela& janela) {
  // The window drops the handler, and with it this handle, when it is destroyed.
  janela.definir_tratador_transferencias(
      [app](plataforma::EventoTransferencia& evento) { return ao_transferir(app, evento); });
}

}  // namespace pratovia::desktop
