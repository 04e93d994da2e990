/*
 * Checks the conversions between instants with nanosecond precision, Unix milliseconds and RFC
 * 3339 text. Many instants are built by em as an offset from one base second, so the expected
 * texts differ just in the part under test. Writers and readers are checked apart, with their
 * limits and refusals, and then joined in round trips. The last test swaps the system clock for a
 * fixed one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/tempo.hpp"

namespace pratovia {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T12:00:00Z
constexpr std::int64_t BASE_S = 1772366400;

// The offset may be negative: em(-1ns) falls in the second before the base.
Instante em(std::chrono::nanoseconds desde_base) {
  return Instante(std::chrono::seconds(BASE_S) + desde_base);
}

TEST(Tempo, TextoComAFracaoMaisCurtaExata) {
  struct Caso {
    std::chrono::nanoseconds depois;
    const char* texto;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives .120, 250.4
  // ms needs .250400 and 123456700 ns needs all nine. At -1 ns the second is rounded down, to 59
  // with .999999999.
  const Caso casos[] = {
      {0ns, "2026-03-01T12:00:00+00:00"},
      {120ms, "2026-03-01T12:00:00.120+00:00"},
      {250ms + 400us, "2026-03-01T12:00:00.250400+00:00"},
      {1us, "2026-03-01T12:00:00.000001+00:00"},
      {123456700ns, "2026-03-01T12:00:00.123456700+00:00"},
      {1ns, "2026-03-01T12:00:00.000000001+00:00"},
      {999999999ns, "2026-03-01T12:00:00.999999999+00:00"},
      {-1ns, "2026-03-01T11:59:59.999999999+00:00"},
      {24h * 365, "2027-03-01T12:00:00+00:00"},
  };
  for (const Caso& c : casos) EXPECT_EQ(texto_rfc3339(em(c.depois)), c.texto);

  EXPECT_EQ(texto_rfc3339(Instante{}), "1970-01-01T00:00:00+00:00");
  // The ends of a signed 64-bit nanosecond count. The whole second below min() does not itself fit
  // in that count, so rounding down to it in nanoseconds would overflow.
  EXPECT_EQ(texto_rfc3339(Instante::min()), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(texto_rfc3339(Instante::max()), "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_EQ(texto_rfc3339(Instante(-1ms)), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(texto_rfc3339(Instante(std::chrono::seconds(951782400))),  // a leap day
            "2000-02-29T00:00:00+00:00");
}

TEST(Tempo, MilissegundosUnix) {
  // The rest below a millisecond is cut off: 123456789 ns counts as 123 ms.
  EXPECT_EQ(unix_ms(em(123456789ns)), static_cast<std::uint64_t>(BASE_S) * 1000 + 123);
  // The result is unsigned, so earlier instants give 0 and do not wrap to a huge number.
  EXPECT_EQ(unix_ms(Instante(-5ms)), 0u);  // before 1970
  EXPECT_EQ(texto_de_unix_ms(static_cast<std::uint64_t>(BASE_S) * 1000),
            "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(texto_de_unix_ms(static_cast<std::uint64_t>(BASE_S) * 1000 + 250),
            "2026-03-01T12:00:00.250+00:00");
  EXPECT_EQ(texto_de_unix_ms(static_cast<std::uint64_t>(BASE_S) * 1000 + 7),
            "2026-03-01T12:00:00.007+00:00");
  // The stored u64 is a signed count: its top bit means before 1970.
  EXPECT_EQ(texto_de_unix_ms(static_cast<std::uint64_t>(-1)), "1969-12-31T23:59:59.999+00:00");
  // No calendar date in four digits: no text.
  EXPECT_EQ(texto_de_unix_ms(std::numeric_limits<std::uint64_t>::max() / 2), std::nullopt);
  // One millisecond past the last value that still has a text, checked on the next line.
  EXPECT_EQ(texto_de_unix_ms(253402300800000ull), std::nullopt);  // year 10000
  EXPECT_EQ(texto_de_unix_ms(253402300799999ull), "9999-12-31T23:59:59.999+00:00");
}

TEST(Tempo, IdaEVoltaEntreTextoEMilissegundos) {
  // Includes 951782399999, the last millisecond before 29 February 2000, and the last one of year
  // 9999.
  for (const std::uint64_t ms :
       {0ull, 1ull, 999ull, 1000ull, 1772366400120ull, 951782399999ull, 253402300799999ull}) {
    const auto texto = texto_de_unix_ms(ms);
    ASSERT_TRUE(texto.has_value()) << ms;
    EXPECT_EQ(unix_ms_de_texto(*texto), static_cast<std::int64_t>(ms)) << *texto;
  }
  for (const std::chrono::nanoseconds depois : {0ns, 120000000ns, 1000ns, 123456700ns, 1ns, -1ns}) {
    const Instante instante = em(depois);
    const auto texto = texto_rfc3339(instante);
    // The text keeps full nanosecond precision, so reading it back gives the very same instant.
    EXPECT_EQ(instante_de_texto(texto), instante) << texto;
    EXPECT_EQ(unix_ns_de_texto(texto), unix_ns(instante)) << texto;
  }
}

TEST(Tempo, LeituraDeTextoRfc3339) {
  const std::int64_t base_ms = BASE_S * 1000;
  struct Caso {
    const char* texto;
    std::optional<std::int64_t> ms;
  };
  // Offsets are subtracted: 13:30 at +01:30 is 12:00 UTC. Digits past the millisecond are cut, so
  // .1239 gives 123. Refused are a space for the T, a missing offset, 29 February in a common
  // year, hour 24, a dot without digits, ten fraction digits, an offset without its colon and a
  // trailing space.
  const Caso casos[] = {
      {"2026-03-01T12:00:00Z", base_ms},
      {"2026-03-01t12:00:00z", base_ms},
      {"2026-03-01T13:30:00+01:30", base_ms},
      {"2026-03-01T10:00:00.5-02:00", base_ms + 500},
      {"2026-03-01T12:00:00.1239+00:00", base_ms + 123},
      {"1969-12-31T23:59:59.999+00:00", -1},
      {"2026-03-01 12:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00", std::nullopt},
      {"2026-02-29T12:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00.Z", std::nullopt},
      {"2026-03-01T12:00:00.1234567891Z", std::nullopt},
      {"2026-03-01T12:00:00+0100", std::nullopt},
      {"2026-03-01T12:00:00Z ", std::nullopt},
  };
  for (const Caso& c : casos) EXPECT_EQ(unix_ms_de_texto(c.texto), c.ms) << c.texto;
}

TEST(Tempo, RelogioInjetavel) {
  // A Relogio is called like a function; this one returns the given instant on both uses below.
  const Relogio fixo = relogio_fixo(em(120ms));
  EXPECT_EQ(texto_rfc3339(fixo()), "2026-03-01T12:00:00.120+00:00");
  EXPECT_EQ(texto_agora(fixo), "2026-03-01T12:00:00.120+00:00");
  const Relogio sistema = relogio_sistema();
  const auto antes = std::chrono::system_clock::now();
  const Instante agora = sistema();
  // Five seconds leave room for a slow machine, and abs also allows for a clock set back between
  // the two readings.
  EXPECT_LE(std::chrono::abs(agora - antes), 5s);
}

}  // namespace
}  // namespace pratovia
