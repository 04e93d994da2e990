#include "core/servidor/navegador.hpp"

#include <gtest/gtest.h>

#include "tests/support/abridor_gravador.hpp"
#include "tests/support/vista_resposta.hpp"

namespace pratovia {
namespace {

using testing::AbridorGravador;
using testing::AbridorInstalado;
using testing::ChamadaAbridor;

TEST(AbrirNavegador, OpensTrimmedHttpsAddressesAndRefusesTheRest) {
  auto gravador = std::make_shared<AbridorGravador>();
  AbridorInstalado instalado(gravador);
  struct Caso {
    std::string url;
    std::optional<std::string> aberto;  // what reaches the opener; none: refused
  };
  const std::vector<Caso> casos = {
      {"https://pratovia.ao/ajuda", "https://pratovia.ao/ajuda"},
      {" \n https://pratovia.ao/a b \t", "https://pratovia.ao/a b"},
      {"\u00a0https://x.ao\u3000", "https://x.ao"},
      {"https://", "https://"},
      {"http://pratovia.ao", std::nullopt},
      {"HTTPS://pratovia.ao", std::nullopt},
      {"pratovia.ao", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://x.ao/\"a\"", std::nullopt},
      {"https://x.ao/\na", std::nullopt},
      {"https://x.ao/\ra", std::nullopt},
      {std::string("https://x.ao/\0a", 15), std::nullopt},
      {"https://x.ao/\ta", std::nullopt},
      {"https://x.ao/\x1b[2Ja", std::nullopt},
      {"https://x.ao/\x7f", std::nullopt},
      {"https://x.ao/\xc2\x9b", std::nullopt},
  };
  std::vector<ChamadaAbridor> esperadas;
  for (const auto& c : casos) {
    auto r = testing::ver(abrir_navegador(AbrirNavegadorCorpo{c.url}));
    EXPECT_EQ(r.cabecalho("content-type"), "application/json");
    if (c.aberto) {
      EXPECT_EQ(r.estado, 200u) << c.url;
      EXPECT_EQ(r.corpo, R"({"aberto":true})");
      esperadas.push_back({ChamadaAbridor::Tipo::abrir, *c.aberto});
    } else {
      EXPECT_EQ(r.estado, 400u) << c.url;
      EXPECT_EQ(r.corpo, R"({"message":"Só se abrem endereços https."})");
    }
  }
  EXPECT_EQ(gravador->chamadas(), esperadas);
}

TEST(AbrirNavegador, AStartFailureAnswers500WithItsText) {
  auto gravador = std::make_shared<AbridorGravador>();
  AbridorInstalado instalado(gravador);
  gravador->falhar_abrir("program not found");
  auto r = testing::ver(abrir_navegador(AbrirNavegadorCorpo{"https://pratovia.ao"}));
  EXPECT_EQ(r.estado, 500u);
  EXPECT_EQ(r.corpo, R"({"message":"program not found"})");
}

}  // namespace
}  // namespace pratovia
