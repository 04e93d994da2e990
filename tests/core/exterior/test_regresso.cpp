#include "core/servidor/regresso.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/core/exterior/fixture.hpp"
#include "tests/support/vista_resposta.hpp"

namespace pratovia {
namespace {

// The whole page of one variant, as the browser receives it.
std::string pagina_esperada(std::string_view titulo, std::string_view icone,
                            std::string_view mensagem) {
  return std::string(
             "<!doctype html><html lang=\"pt-AO\"><head><meta charset=\"utf-8\"><meta "
             "name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Pratovia "
             "\xc2\xb7 ") +
         std::string(titulo) +
         "</title>\n<style>body{margin:0;min-height:100vh;display:grid;place-items:center;"
         "background:#001242;color:#fff;font:16px/1.5 \"Segoe UI\",system-ui,sans-serif}"
         "main{text-align:center;padding:32px;max-width:420px}.m{width:56px;height:56px;"
         "margin:0 auto 18px;border-radius:16px;background:#ff8a3c;display:grid;"
         "place-items:center;font-size:28px}h1{font-size:22px;margin:0 0 6px}p{margin:0;"
         "color:rgba(219,234,254,.7)}</style></head>\n<body><main><div class=\"m\">" +
         std::string(icone) + "</div><h1>" + std::string(titulo) + "</h1><p>" +
         std::string(mensagem) +
         "</p></main><script>setTimeout(function(){try{window.close()}catch(e){}},1500)"
         "</script></body></html>";
}

const std::string INVALIDO =
    pagina_esperada("Pedido inv\xc3\xa1lido", "!", "Volte ao Pratovia e tente entrar outra vez.");
const std::string FALHOU =
    pagina_esperada("N\xc3\xa3o foi poss\xc3\xadvel entrar", "!",
                    "Volte ao Pratovia para ver o motivo e tentar outra vez.");
const std::string COM_APP =
    pagina_esperada("Sess\xc3\xa3o iniciada", "\xe2\x9c\x93",
                    "J\xc3\xa1 pode fechar esta janela \xe2\x80\x94 o Pratovia continua na app.");
const std::string SEM_APP = pagina_esperada("Sess\xc3\xa3o iniciada", "\xe2\x9c\x93",
                                            "Abra a app Pratovia para continuar.");

class Regresso : public ::testing::Test {
 protected:
  void instalar() {
    instalar_retorno_login(estado, [this](std::string caminho) {
      std::lock_guard bloqueio(mutex);
      recebidos.push_back(std::move(caminho));
    });
  }
  testing::VistaResposta pedir(std::optional<std::string> caminho) {
    return testing::ver(regresso_google(estado, PedidoRegresso{std::move(caminho)}));
  }

  testing::PastaTemp pasta;
  EstadoPartilhado estado = testing::estado_de_teste(pasta.caminho());
  std::mutex mutex;
  std::vector<std::string> recebidos;
};

TEST_F(Regresso, PathTable) {
  instalar();
  struct Caso {
    std::optional<std::string> caminho;
    const std::string* pagina;
  };
  const std::vector<Caso> casos = {
      {std::nullopt, &INVALIDO},
      {"", &INVALIDO},
      {"painel", &INVALIDO},
      {"https://mal.example/", &INVALIDO},
      {"//mal.example/x", &INVALIDO},
      {"/painel\\x", &INVALIDO},
      {"\\/painel", &INVALIDO},
      // Only those five are refused: white space, control characters and bytes that are not
      // UTF-8 are the shell's to encode when it makes the address.
      {"/painel\n", &COM_APP},
      {"/pai\x01nel", &COM_APP},
      {"/pai\x7fnel", &COM_APP},
      {"/pai\xc2\x85nel", &COM_APP},  // NEL
      {"/pai nel", &COM_APP},         // a "+" in the query arrives as this space
      {"/pai\xe3\x80\x80nel", &COM_APP},
      {"/pai\xffnel", &COM_APP},
      {"/login?error=Conta desativada", &FALHOU},
      {"/", &COM_APP},
      {"/painel?aba=vendas#x", &COM_APP},
      {"/login?Error=1", &COM_APP},
      {"/login?error", &FALHOU},
      {"/login?error=access_denied&x=1", &FALHOU},
  };
  std::vector<std::string> esperados;
  for (const auto& c : casos) {
    auto r = pedir(c.caminho);
    EXPECT_EQ(r.estado, 200u);
    EXPECT_EQ(r.cabecalho("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.corpo, *c.pagina) << c.caminho.value_or("(none)");
    if (c.pagina != &INVALIDO) esperados.push_back(*c.caminho);
  }
  // The callback gets the path exactly as received, the failed sign-in's too.
  EXPECT_EQ(recebidos, esperados);
}

TEST_F(Regresso, WithoutACallbackTheUserIsSentToTheApp) {
  EXPECT_EQ(pedir("/").corpo, SEM_APP);
  EXPECT_EQ(pedir("/login?error").corpo, FALHOU);
  EXPECT_EQ(pedir("//x").corpo, INVALIDO);
  instalar();
  EXPECT_EQ(pedir("/").corpo, COM_APP);
  EXPECT_EQ(recebidos, std::vector<std::string>{"/"});
}

TEST(PaginaRegresso, FourVariantsByteForByte) {
  EXPECT_EQ(pagina_regresso(REGRESSO_INVALIDO), INVALIDO);
  EXPECT_EQ(pagina_regresso(REGRESSO_FALHOU), FALHOU);
  EXPECT_EQ(pagina_regresso(REGRESSO_COM_APP), COM_APP);
  EXPECT_EQ(pagina_regresso(REGRESSO_SEM_APP), SEM_APP);
}

}  // namespace
}  // namespace pratovia
