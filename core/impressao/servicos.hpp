#pragma once

// What printing reaches of the system, and the shape of the printing handlers' replies.
//
// The print system and the PDF renderer are process-wide, CUPS and poppler unless a test puts
// its fakes in their place with SubstituirServicosImpressao.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/impressoras_cups.hpp"
#include "platform/pdf_poppler.hpp"

namespace pratovia {

struct ServicosImpressao {
  std::shared_ptr<const plataforma::SistemaImpressao> impressoras;
  std::shared_ptr<const plataforma::RenderizadorPdf> renderizador;
};

ServicosImpressao servicos_impressao();

// Puts other services in place while it lives.
class SubstituirServicosImpressao {
 public:
  explicit SubstituirServicosImpressao(ServicosImpressao novos);
  ~SubstituirServicosImpressao();
  SubstituirServicosImpressao(const SubstituirServicosImpressao&) = delete;
  SubstituirServicosImpressao& operator=(const SubstituirServicosImpressao&) = delete;

 private:
  ServicosImpressao antigos_;
};

// A reply of a printing handler: status, content type and body.
struct RespostaImpressao {
  unsigned estado = 200;
  std::string tipo_conteudo;
  std::string corpo;
};

RespostaImpressao resposta_json(unsigned estado, std::string corpo);
// {"message": texto}.
RespostaImpressao resposta_mensagem(unsigned estado, std::string_view texto);

// The query string's pairs, form-decoded, in their order.
using ParesConsulta = std::vector<std::pair<std::string, std::string>>;

}  // namespace pratovia
