/*
 * Saves PDFs in the "Faturas" folder and opens files or folders in the file manager. Each step
 * runs only if the one before succeeded, and the first error goes back to the caller.
 */
#include "core/impressao/tarefas_pdf.hpp"

#include "core/impressao/documentos.hpp"
#include "core/impressao/explorador.hpp"
#include "core/impressao/pdf_guardado.hpp"
#include "core/propagar.hpp"

namespace pratovia {

Resultado<std::filesystem::path> guardar_pdf(std::string_view bytes, std::string_view desejado) {
  // Checked before the folders are made: a refused body leaves nothing on disk.
  if (bytes.size() < 5 || !bytes.starts_with("%PDF-"))
    return std::unexpected(erro_simples(std::string(MENSAGEM_NAO_E_PDF)));
  PRATOVIA_ATRIBUIR(auto pasta, pasta_documentos("Faturas"));
  return gravar_pdf_em(pasta, bytes, desejado);
}

Resultado<std::filesystem::path> tarefa_abrir_pdf(std::string bytes, std::string nome, bool pasta) {
  PRATOVIA_ATRIBUIR(auto caminho, guardar_pdf(bytes, nome));
  // Comes after the save because it needs the path actually written, whose name may differ from
  // `nome`.
  PRATOVIA_VERIFICAR(pasta ? mostrar_no_explorador(caminho) : abrir_no_explorador(caminho));
  return caminho;
}

Resultado<void> tarefa_abrir_pasta(std::optional<std::string> caminho) {
  // Obtained first, so a failure here ends the task even when `caminho` would be shown.
  PRATOVIA_ATRIBUIR(auto faturas, pasta_documentos("Faturas"));
  if (caminho && dentro_da_pasta(*caminho)) return mostrar_no_explorador(*caminho);
  return abrir_no_explorador(faturas);
}

}  // namespace pratovia
