// The printer list on the recording print system: marks, order, and the reply.

#include <gtest/gtest.h>

#include "ambiente.hpp"
#include "core/impressao/impressoras.hpp"
#include "executor_teste.hpp"

namespace pratovia {
namespace {

using plataforma::DestinoImpressao;
using plataforma::ImpressoraFalsa;

// The defaults let a test give only a name. The capabilities stay empty because listing does not
// depend on them.
ImpressoraFalsa destino(std::string nome, std::optional<std::string> porta = "usb://x",
                        std::optional<std::string> driver = "D", bool remota = false) {
  return {{std::move(nome), std::move(porta), std::move(driver), remota}, {}};
}

std::vector<std::string> nomes(const std::vector<Impressora>& l) {
  std::vector<std::string> v;
  for (const auto& i : l) v.push_back(i.nome);
  return v;
}

// Names are compared byte by byte, so capitals precede small letters and "Ão", whose first UTF-8
// byte is 0xC3, follows "Ab". The default printer is moved to the front whatever its name.
TEST(ListarImpressoras, DefaultFirstThenByteOrder) {
  struct Caso {
    std::vector<std::string> nomes;
    std::optional<std::string> predefinida;
    std::vector<std::string> ordem;
    std::optional<std::string> marcada;
  };
  // The default must match a listed name exactly: "zebra" does not mark "Zebra", and a default
  // missing from the list marks nothing and leaves the plain order.
  std::vector<Caso> casos = {
      {{"Zebra", "brother", "EPSON"}, std::nullopt, {"EPSON", "Zebra", "brother"}, std::nullopt},
      {{"Caixa 2", "Caixa"}, std::nullopt, {"Caixa", "Caixa 2"}, std::nullopt},
      {{"Balcao", "Zebra"}, "Zebra", {"Zebra", "Balcao"}, "Zebra"},
      {{"Balcao", "Zebra"}, "Outra", {"Balcao", "Zebra"}, std::nullopt},
      {{"Zebra", "Balcao"}, "zebra", {"Balcao", "Zebra"}, std::nullopt},
      {{"Ão", "Zé", "Ab"}, "Zé", {"Zé", "Ab", "Ão"}, "Zé"},
  };
  for (const auto& c : casos) {
    std::vector<ImpressoraFalsa> v;
    for (const auto& n : c.nomes) v.push_back(destino(n));
    plataforma::SistemaImpressaoFalso s(v, c.predefinida);
    auto l = listar_impressoras(s);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(nomes(*l), c.ordem);
    // An empty optional never equals a string, so when marcada has no value every printer is
    // expected unmarked.
    for (const auto& i : *l) EXPECT_EQ(i.predefinida, c.marcada == i.nome) << i.nome;
  }
}

TEST(ListarImpressoras, EntriesFromTheSystemsRecords) {
  // Eight records go in and six come out: the empty name and the one that is not valid UTF-8 are
  // dropped. A bad port costs only the port, and an empty port or driver becomes no value.
  plataforma::SistemaImpressaoFalso s(
      {destino("\\\\servidor\\caixa"), destino("\\caixa"), destino("Remota", "ipp://x", "M", true),
       destino("SemPorta", std::nullopt, std::nullopt), destino("Vazia", "", ""), destino(""),
       destino("mau\xff"), destino("Porta", "usb://p\xfe", "ok")},
      std::nullopt);
  auto l = listar_impressoras(s);
  ASSERT_TRUE(l.has_value());
  // The last field is true when the system says the printer is remote or when the name starts with
  // two backslashes; a single one is not enough. Backslash sorts after the capital letters, which
  // puts those names last.
  std::vector<Impressora> esperado = {
      {"Porta", false, std::nullopt, "ok", false},
      {"Remota", false, "ipp://x", "M", true},
      {"SemPorta", false, std::nullopt, std::nullopt, false},
      {"Vazia", false, std::nullopt, std::nullopt, false},
      {"\\\\servidor\\caixa", false, "usb://x", "D", true},
      {"\\caixa", false, "usb://x", "D", false},
  };
  EXPECT_EQ(*l, esperado);
}

// The route takes no arguments and finds the print system through the AmbienteFalso in scope. Each
// block ends one environment before the next begins.
TEST(ObterImpressoras, RepliesOfTheRoute) {
  testing::RuntimeTeste rt;
  {
    testing::AmbienteFalso a({}, "Caixa", {});
    auto r = rt.correr(obter_impressoras());
    EXPECT_EQ(r.estado, 200u);
    EXPECT_EQ(r.tipo_conteudo, "application/json");
    // The system names "Caixa" as default, but it is not in the list, so the reply gives null.
    EXPECT_EQ(r.corpo, "{\"impressoras\":[],\"predefinida\":null,\"suportado\":true}");
  }
  {
    testing::AmbienteFalso a(
        {destino("Balcao", std::nullopt, "Raw"), destino("Zebra", "usb://z", "Z")}, "Zebra", {});
    auto r = rt.correr(obter_impressoras());
    EXPECT_EQ(r.estado, 200u);
    // The keys come in alphabetical order, and a printer without a port keeps the key with null.
    EXPECT_EQ(r.corpo,
              "{\"impressoras\":[{\"driver\":\"Z\",\"nome\":\"Zebra\",\"porta\":\"usb://z\","
              "\"predefinida\":true,\"rede\":false},{\"driver\":\"Raw\",\"nome\":\"Balcao\","
              "\"porta\":null,\"predefinida\":false,\"rede\":false}],\"predefinida\":\"Zebra\","
              "\"suportado\":true}");
  }
  {
    testing::AmbienteFalso a({destino("Balcao")}, std::nullopt, {});
    a.sistema->definir_falhas({.listagem = "server-error-internal-error"});
    auto r = rt.correr(obter_impressoras());
    EXPECT_EQ(r.estado, 500u);
    // The system's own error text stays out of the reply, which carries only the general message.
    EXPECT_EQ(r.corpo,
              "{\"message\":\"Não foi possível listar as impressoras do sistema de impressão\"}");
  }
}

}  // namespace
}  // namespace pratovia
