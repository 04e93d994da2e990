/*
 * Checks how the settings are built from environment variables, a data folder and a fallback port.
 * Most tests put values in an in-memory Ambiente, pass its lookup function to ler_configuracao and
 * compare one field, with tables pairing raw text and expected result. Malformed numbers fall back
 * to the default, while well-formed intervals outside the limits are clamped. The last test covers
 * the lookup on the real process environment instead.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/estado/configuracao.hpp"

namespace pratovia {
namespace {

using namespace std::chrono_literals;

// std::less<> lets find() take a string_view without building a string first.
struct Ambiente {
  std::map<std::string, std::string, std::less<>> valores;
  std::vector<std::string> lidos;

  // The returned function holds a pointer to this object, so the Ambiente must outlive it and must
  // not be moved while it is in use.
  ConsultaAmbiente consulta() {
    return [this](std::string_view nome) -> std::optional<std::string> {
      // Recorded before the lookup, so names that are not set show up in lidos as well.
      lidos.emplace_back(nome);
      const auto it = valores.find(nome);
      if (it == valores.end()) return std::nullopt;
      return it->second;
    };
  }
};

Configuracao ler(std::map<std::string, std::string, std::less<>> valores) {
  Ambiente ambiente{std::move(valores), {}};
  return ler_configuracao("/dados", 4317, ambiente.consulta());
}

TEST(Configuracao, SemVariaveis) {
  Ambiente ambiente;
  const Configuracao c = ler_configuracao("/tmp/pasta", 4317, ambiente.consulta());
  EXPECT_EQ(c.porta, 4317);
  EXPECT_EQ(c.cloud_url, CLOUD_URL_PADRAO);
  EXPECT_EQ(c.cloud_url, "https://api.pratovia.ao");
  EXPECT_EQ(c.intervalo_sincronizacao, 15s);
  EXPECT_FALSE(c.token_sincronizacao.has_value());
  EXPECT_EQ(c.tempo_limite_pedido, 8s);
  EXPECT_EQ(c.pasta_dados, std::filesystem::path("/tmp/pasta"));
  // Each variable read once, in this order.
  EXPECT_EQ(ambiente.lidos,
            (std::vector<std::string>{"PRATOVIA_PORTA", "PRATOVIA_CLOUD_URL", "PRATOVIA_SYNC_SECS",
                                      "PRATOVIA_SYNC_TOKEN"}));
  // This call appends four more names to lidos, so it has to come after the comparison above.
  EXPECT_EQ(ler_configuracao("/x", 9000, ambiente.consulta()).porta, 9000);
}

TEST(Configuracao, Porta) {
  // One leading plus and any leading zeros are accepted; spaces, a second sign or trailing letters
  // are not. 65536 gives the fallback 4317 instead of wrapping to 0.
  const std::pair<const char*, std::uint16_t> casos[] = {
      {"4400", 4400},
      {"+4400", 4400},
      {"04400", 4400},
      {"0000000000000000004400", 4400},
      {"0", 0},
      {"65535", 65535},
      {" 4400", 4317},
      {"4400 ", 4317},
      {"-1", 4317},
      {"65536", 4317},
      {"99999999999999999999999", 4317},
      {"abc", 4317},
      {"+", 4317},
      {"", 4317},
      {"++1", 4317},
      {"44a", 4317},
      {"\xef\xbc\x94", 4317},  // a full-width digit is not ASCII
  };
  for (const auto& [valor, porta] : casos) {
    EXPECT_EQ(ler({{"PRATOVIA_PORTA", valor}}).porta, porta) << "'" << valor << "'";
  }
}

TEST(Configuracao, CloudUrl) {
  // All trailing slashes go and nothing else is trimmed: in the value ending with a space, the
  // slash is not last and stays. A variable set to empty gives an empty address, not the default.
  const std::pair<const char*, const char*> casos[] = {
      {"https://nuvem.exemplo", "https://nuvem.exemplo"},
      {"https://nuvem.exemplo//", "https://nuvem.exemplo"},
      {"https://nuvem.exemplo/api/", "https://nuvem.exemplo/api"},
      {"https://nuvem.exemplo/ ", "https://nuvem.exemplo/ "},
      {"", ""},
      {"///", ""},
      {" https://x", " https://x"},
  };
  for (const auto& [valor, url] : casos) {
    EXPECT_EQ(ler({{"PRATOVIA_CLOUD_URL", valor}}).cloud_url, url) << "'" << valor << "'";
  }
}

TEST(Configuracao, IntervaloDeSincronizacao) {
  // Valid numbers below 5 are raised to 5, while text that does not parse gives 15.
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold, so it counts as unparsable
  // and is not capped.
  const std::pair<const char*, std::chrono::seconds> casos[] = {
      {"0", 5s},
      {"4", 5s},
      {"5", 5s},
      {"60", 60s},
      {"+60", 60s},
      {"1.5", 15s},
      {"-10", 15s},
      {"10s", 15s},
      {"", 15s},
      {" 60", 15s},
      {"18446744073709551616", 15s},
      {"99999999999999999999", 15s},
  };
  for (const auto& [valor, intervalo] : casos) {
    EXPECT_EQ(ler({{"PRATOVIA_SYNC_SECS", valor}}).intervalo_sincronizacao, intervalo)
        << "'" << valor << "'";
  }
  // Values too large for a timer saturate instead of wrapping into a short or negative pause.
  for (const char* enorme : {"18446744073709551615", "9223372036854775808", "9223372036"}) {
    const auto intervalo = ler({{"PRATOVIA_SYNC_SECS", enorme}}).intervalo_sincronizacao;
    // The smallest value, 9223372036 seconds, still fits in 64-bit nanoseconds, but with under a
    // second to spare, so adding a clock reading could overflow. That is why it is capped too.
    EXPECT_EQ(intervalo, INTERVALO_MAXIMO) << enorme;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(intervalo);
    EXPECT_GT(ns.count(), 0);
    const auto agora = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_GT((agora + ns).count(), agora.count());  // no overflow after a clock reading
  }
  EXPECT_GT(INTERVALO_MAXIMO, 24h * 365 * 100);
  // This value comes through unchanged, so the cap cannot be lower than it; it is about 2^62
  // nanoseconds, half the signed 64-bit range.
  EXPECT_EQ(ler({{"PRATOVIA_SYNC_SECS", "4611686018"}}).intervalo_sincronizacao,
            std::chrono::seconds(4611686018));
}

TEST(Configuracao, TokenDeSincronizacao) {
  // Empty counts as no token, but spaces are kept as they are, at the end too.
  EXPECT_FALSE(ler({{"PRATOVIA_SYNC_TOKEN", ""}}).token_sincronizacao.has_value());
  EXPECT_EQ(ler({{"PRATOVIA_SYNC_TOKEN", "  "}}).token_sincronizacao, "  ");
  EXPECT_EQ(ler({{"PRATOVIA_SYNC_TOKEN", "abc\xC3\xA9 "}}).token_sincronizacao, "abc\xC3\xA9 ");
}

TEST(Configuracao, ValorQueNaoEUtf8ContaComoAusente) {
  // The byte FF never occurs in UTF-8, and ED A0 80 would encode the surrogate U+D800, which UTF-8
  // forbids. The valid digits before the bad byte are not used.
  const Configuracao c = ler({{"PRATOVIA_PORTA", "44\xFF"},
                              {"PRATOVIA_CLOUD_URL", "https://x\xFF"},
                              {"PRATOVIA_SYNC_SECS", "60\xFF"},
                              {"PRATOVIA_SYNC_TOKEN", "t\xED\xA0\x80"}});
  EXPECT_EQ(c.porta, 4317);
  EXPECT_EQ(c.cloud_url, CLOUD_URL_PADRAO);  // as if not set: the default, not empty
  EXPECT_EQ(c.intervalo_sincronizacao, 15s);
  EXPECT_FALSE(c.token_sincronizacao.has_value());
}

TEST(Configuracao, AmbienteDoProcesso) {
  ::setenv("PRATOVIA_TESTE_FUNDACOES", "valor", 1);
  const ConsultaAmbiente ambiente = ambiente_do_processo();
  EXPECT_EQ(ambiente("PRATOVIA_TESTE_FUNDACOES"), "valor");
  ::unsetenv("PRATOVIA_TESTE_FUNDACOES");
  // The same function object now sees the removal, so it reads the environment on each call and
  // keeps no snapshot.
  EXPECT_EQ(ambiente("PRATOVIA_TESTE_FUNDACOES"), std::nullopt);
}

}  // namespace
}  // namespace pratovia
