#include "desktop/transferencias.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/impressao/documentos.hpp"
#include "core/impressao/explorador.hpp"
#include "core/texto.hpp"
#include "desktop/aplicacao.hpp"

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

// What the handler reaches of the application: the save dialog and the notifier.
struct Alcance {
  std::shared_ptr<plataforma::DialogoGuardar> dialogo;
  std::shared_ptr<plataforma::Notificador> notificador;
};

bool pedir_destino(const Alcance& alcance, plataforma::EventoTransferencia& evento) {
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
  std::optional<fs::path> escolhido;
  if (alcance.dialogo) escolhido = alcance.dialogo->mostrar(pedido);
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

void concluir(const Alcance& alcance, const plataforma::EventoTransferencia& evento) {
  if (!evento.caminho_final) return;
  const fs::path& caminho = *evento.caminho_final;
  if (!evento.sucesso) {
    // A notification that cannot be shown is dropped.
    if (alcance.notificador)
      (void)alcance.notificador->mostrar(std::string(TITULO_FALHA_TRANSFERENCIA),
                                         caminho_para_texto(caminho));
    return;
  }
  // Nothing is said when the file cannot be opened or shown.
  if (e_pdf(caminho))
    (void)abrir_no_explorador(caminho);
  else
    (void)mostrar_no_explorador(caminho);
}

bool tratar(const Alcance& alcance, plataforma::EventoTransferencia& evento) {
  if (evento.tipo == plataforma::TipoTransferencia::pedida) return pedir_destino(alcance, evento);
  concluir(alcance, evento);
  return true;
}

Alcance alcance_de(const Aplicacao& app) {
  return {app.servicos().dialogo_guardar, app.servicos().notificador};
}

}  // namespace

bool ao_transferir(const Aplicacao& app, plataforma::EventoTransferencia& evento) {
  return tratar(alcance_de(app), evento);
}

void ligar_transferencias(const Aplicacao& app, plataforma::Janela& janela) {
  // Not the application handle: the application holds the window, which holds the handler.
  janela.definir_tratador_transferencias(
      [alcance = alcance_de(app)](plataforma::EventoTransferencia& evento) {
        return tratar(alcance, evento);
      });
}

}  // namespace pratovia::desktop
