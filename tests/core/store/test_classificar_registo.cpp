// The outbox index reads most records through a short reading of the compact form the store
// writes; it must say exactly what the strict reader says (readable, with which `estado`) for
// every text, the compact form, other forms the reader also takes, and damaged bytes.

#include <gtest/gtest.h>

#include <random>

#include "core/armazenamento/indice_fila.hpp"

namespace pratovia {
namespace {

ClasseRegisto pelo_leitor(std::string_view texto) {
  auto o = operacao_de_json(texto);
  if (!o) return std::nullopt;
  return o->estado;
}

nlohmann::json aninhado(int niveis) {
  nlohmann::json v = 1;
  for (int i = 0; i < niveis; ++i) v = nlohmann::json::array({v});
  return v;
}

std::vector<std::string> textos_base() {
  Operacao base;
  base.id = 42;
  base.tipo = "venda";
  base.metodo = "POST";
  base.rota = "/api/pedidos";
  base.estado = "pendente";
  base.criado_em = base.atualizado_em = "2026-03-01T12:00:00.120+00:00";

  std::vector<Operacao> ops;
  ops.push_back(base);
  {
    Operacao o = base;
    o.id = UINT64_MAX;
    o.tentativas = UINT32_MAX;
    o.entidade = "pedido";
    o.token = "tok\"en\\";
    o.utilizador_id = "";
    o.chave_idempotencia = "chave/1";
    o.id_local = "local_0123456789abcdef0123456789abcdef";
    o.ultimo_erro = std::string("linha\nseguinte\t\x01 fim");
    o.estado = "sincronizado";
    o.payload = {{"mesa", 4},
                 {"total", 23.5},
                 {"neg", -0.0},
                 {"grande", 18446744073709551615ULL},
                 {"menor", -9223372036854775807LL},
                 {"texto", "ação ß 日本 \xF0\x9F\x8D\x95 \x7F"},
                 {"vazios", {{"o", nlohmann::json::object()}, {"a", nlohmann::json::array()}}},
                 {"lista", {true, false, nullptr, 1e300, 0.1}}};
    ops.push_back(o);
  }
  for (const std::string estado : {"erro", "Pendente", "", "estado \"citado\"", "ação", "x\ty"}) {
    Operacao o = base;
    o.estado = estado;
    ops.push_back(o);
  }
  for (const int niveis : {98, 99, 124, 125, 126, 127}) {
    Operacao o = base;
    o.payload = aninhado(niveis);
    ops.push_back(o);
  }
  {
    Operacao o = ops[1];
    o.ultimo_erro = "HTTP 503";
    nlohmann::json payload = o.payload.valor();
    payload["lista"] = {true, false, nullptr, 0.1, -12.75};
    o.payload = payload;
    ops.push_back(o);
  }
  std::vector<std::string> textos;
  for (const auto& o : ops) textos.push_back(operacao_para_json(o).value());

  // Forms the store does not write, but the reader takes or refuses on its own.
  const std::string c = textos[0];
  textos.push_back(" " + c);
  textos.push_back(c + " \n");
  textos.push_back(c + "x");
  textos.push_back("\xEF\xBB\xBF" + c);
  textos.push_back(R"({"estado":"erro",)" + c.substr(1));  // duplicate field
  textos.push_back(R"({"extra":1,)" + c.substr(1));        // unknown member
  textos.push_back(R"({"id": 42,)" + c.substr(c.find(",\"tipo\"") + 1));
  textos.push_back(
      R"([7,"t",null,"GET","/r",null,null,null,null,null,"erro",0,null,"a","b"])");  // array form
  std::string escapado = c;
  escapado.replace(escapado.find("pendente"), 8, "pend\\u0065nte");
  textos.push_back(escapado);
  std::string numero = c;
  numero.replace(numero.find("\"payload\":null"), 14, "\"payload\":1e400");
  textos.push_back(numero);
  numero.replace(numero.find("1e400"), 5, "1E2");
  textos.push_back(numero);
  numero.replace(numero.find("1E2"), 3, std::string(320, '9'));
  textos.push_back(numero);
  numero.replace(numero.find(std::string(320, '9')), 320, "-01");
  textos.push_back(numero);
  return textos;
}

// The short reading answers only what the reader would answer.
void verificar_leitura_curta(const std::string& t, const ClasseRegisto& esperado) {
  if (const auto curto = estado_compacto(t)) {
    EXPECT_EQ(curto, esperado) << t;
  }
}

TEST(ClassificarRegisto, DizOQueOLeitorDizDeCadaTexto) {
  for (const auto& t : textos_base()) {
    const ClasseRegisto esperado = pelo_leitor(t);
    EXPECT_EQ(classificar_registo(t), esperado) << t;
    verificar_leitura_curta(t, esperado);
  }
}

// What the store writes for ordinary operations needs no full decode.
TEST(ClassificarRegisto, ALeituraCurtaConheceOQueOArmazemEscreve) {
  const auto textos = textos_base();
  // No \u escapes, no exponent, not deeper than 100.
  const std::size_t indices[] = {0, 2, 3, 4, 6, 8, 9, 14};
  for (const std::size_t i : indices) {
    EXPECT_TRUE(estado_compacto(textos[i]).has_value()) << textos[i];
    EXPECT_EQ(estado_compacto(textos[i]), pelo_leitor(textos[i])) << textos[i];
  }
  // ultimo_erro carries a control character, written as \u0001: left to the full decode.
  EXPECT_FALSE(estado_compacto(textos[1]).has_value());
}

// Random damage to every base text: changed, removed, doubled bytes and cut texts.
TEST(ClassificarRegisto, DizOQueOLeitorDizDeTextosDanificados) {
  const std::string interessantes =
      std::string("\"\\,:{}[]0-1e.E+ \tun/") + "\x80\xBF\xC0\xC2\xE0\xED\xF0\xF4\xF5\xFF\x1F\x7F";
  std::mt19937_64 aleatorio(5);
  std::size_t legiveis = 0;
  std::size_t total = 0;
  for (const auto& base : textos_base()) {
    for (int i = 0; i < 1500; ++i) {
      std::string t = base;
      const int danos = std::uniform_int_distribution<int>(1, 3)(aleatorio);
      for (int d = 0; d < danos && !t.empty(); ++d) {
        const std::size_t pos =
            std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(aleatorio);
        switch (std::uniform_int_distribution<int>(0, 3)(aleatorio)) {
          case 0:
            t[pos] = interessantes[std::uniform_int_distribution<std::size_t>(
                0, interessantes.size() - 1)(aleatorio)];
            break;
          case 1:
            t.erase(pos, 1);
            break;
          case 2:
            t.insert(pos, 1, t[pos]);
            break;
          default:
            t.resize(pos);
        }
      }
      const ClasseRegisto esperado = pelo_leitor(t);
      ASSERT_EQ(classificar_registo(t), esperado) << t;
      verificar_leitura_curta(t, esperado);
      legiveis += esperado.has_value();
      ++total;
    }
  }
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(legiveis, total / 20);
  EXPECT_LT(legiveis, total - total / 20);
}

}  // namespace
}  // namespace pratovia
