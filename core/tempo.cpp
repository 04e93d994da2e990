/*
 * Converts between instants, Unix counts and RFC 3339 text with integer calendar arithmetic, using
 * no locale or time zone data. Both directions meet in a pair of whole seconds, possibly negative,
 * and a part of a second that counts forward, which is why divisions of signed counts round down.
 * Writing splits the seconds into days and time of day; reading checks the text field by field and
 * rebuilds the seconds. Text that cannot be read and values out of range come back as an empty
 * optional.
 */
#include "core/tempo.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace pratovia {
namespace {

constexpr std::int64_t NS_POR_SEGUNDO = 1'000'000'000;
constexpr std::int64_t SEGUNDOS_POR_DIA = 86'400;

// Floor division and its non-negative remainder.
constexpr std::int64_t dividir(std::int64_t a, std::int64_t b) {
  // Plain division truncates toward zero, which would misplace times before 1970. With -1 and 1000
  // this gives -1 and `resto` gives 999, so -1 ms is written as 23:59:59.999 of the day before the
  // epoch.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
constexpr std::int64_t resto(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

struct Data {
  std::int64_t ano;
  unsigned mes;
  unsigned dia;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
Data data_de_dias(std::int64_t dias) {
  // Counts from 0000-03-01 instead of 1970-01-01: with years that start in March, the leap day is
  // the last of its year. Day 0 gives era 4, year of era 369, day 306 of that year, hence
  // 1970-01-01.
  const std::int64_t z = dias + 719468;
  const std::int64_t era = dividir(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March repeat in groups of five that total 153 days, so one linear formula finds
  // the month, with 0 for March and 11 for February.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

// The inverse (days_from_civil).
std::int64_t dias_de_data(std::int64_t ano, unsigned mes, unsigned dia) {
  // January and February close the previous March-based year. 2000-02-29 becomes year 1999, the
  // last day of its 400-year era, and yields 11016.
  ano -= mes <= 2 ? 1 : 0;
  const std::int64_t era = dividir(ano, 400);
  const auto yoe = static_cast<unsigned>(ano - era * 400);
  const unsigned doy = (153 * (mes > 2 ? mes - 3 : mes + 9) + 2) / 5 + dia - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool bissexto(std::int64_t ano) {
  return (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
}

// `mes` must already be within 1 to 12, as it indexes the table.
unsigned dias_do_mes(std::int64_t ano, unsigned mes) {
  static constexpr unsigned dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mes == 2 && bissexto(ano) ? 29 : dias[mes - 1];
}

// Writes seconds since the epoch plus a nanosecond part (0..999999999).
std::optional<std::string> escrever(std::int64_t segundos, std::int64_t nanos) {
  const Data data = data_de_dias(dividir(segundos, SEGUNDOS_POR_DIA));
  // The text has room for exactly four year digits, so other years are refused.
  if (data.ano < 0 || data.ano > 9999) return std::nullopt;
  const std::int64_t no_dia = resto(segundos, SEGUNDOS_POR_DIA);
  std::string texto = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", data.ano, data.mes,
                                  data.dia, no_dia / 3600, no_dia / 60 % 60, no_dia % 60);
  // Picks the shortest exact fraction: 120'000'000 gives ".120", 120'500'000 gives ".120500" and 1
  // gives ".000000001".
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) texto += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    texto += fmt::format(".{:06}", nanos / 1'000);
  } else {
    texto += fmt::format(".{:09}", nanos);
  }
  texto += "+00:00";
  return texto;
}

// Reads `n` ASCII digits at `pos`.
std::optional<unsigned> digitos(std::string_view texto, std::size_t pos, std::size_t n) {
  // Checked before any read, so callers may ask for positions beyond the end.
  if (pos + n > texto.size()) return std::nullopt;
  unsigned valor = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (texto[i] < '0' || texto[i] > '9') return std::nullopt;
    valor = valor * 10 + static_cast<unsigned>(texto[i] - '0');
  }
  return valor;
}

}  // namespace

Relogio relogio_sistema() {
  return [] {
    // The clock's own tick may be coarser than a nanosecond, hence the explicit cast.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

Relogio relogio_fixo(Instante instante) {
  return [instante] { return instante; };
}

std::int64_t unix_ns(Instante instante) {
  return instante.time_since_epoch().count();
}

std::string texto_rfc3339(Instante instante) {
  const std::int64_t ns = unix_ns(instante);
  auto texto = escrever(dividir(ns, NS_POR_SEGUNDO), resto(ns, NS_POR_SEGUNDO));
  if (!texto) std::abort();  // unreachable: every Instante is a four-digit year
  return std::move(*texto);
}

std::string texto_agora(const Relogio& relogio) {
  return texto_rfc3339(relogio());
}

std::uint64_t unix_ms(Instante instante) {
  const std::int64_t ns = unix_ns(instante);
  // Without this test a negative count would turn into a huge unsigned one.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

std::optional<std::string> texto_de_unix_ms(std::uint64_t ms) {
  // 1500 becomes second 1 plus 500'000'000 ns; counts above the signed maximum turn negative and
  // read as times before 1970.
  const auto com_sinal = static_cast<std::int64_t>(ms);
  return escrever(dividir(com_sinal, 1000), resto(com_sinal, 1000) * 1'000'000);
}

namespace {

// Seconds since the epoch and the nanoseconds within that second.
struct Lido {
  std::int64_t segundos;
  std::int64_t nanos;
};

// The length test comes first because the fixed positions, and the byte after the seconds, are
// then indexed directly. After the seconds, `pos` moves over the fraction and the offset and must
// finish at the end of the text.
std::optional<Lido> ler_texto(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS is 19 bytes.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto ano = digitos(t, 0, 4);
  const auto mes = digitos(t, 5, 2);
  const auto dia = digitos(t, 8, 2);
  const auto hora = digitos(t, 11, 2);
  const auto minuto = digitos(t, 14, 2);
  const auto segundo = digitos(t, 17, 2);
  if (!ano || !mes || !dia || !hora || !minuto || !segundo) return std::nullopt;
  // The month is tested before `dias_do_mes` uses it as an index. A leap second, written as 60, is
  // refused.
  if (*mes < 1 || *mes > 12 || *dia < 1 || *dia > dias_do_mes(*ano, *mes) || *hora > 23 ||
      *minuto > 59 || *segundo > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (t[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (t[pos] - '0');
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".12" is read as 12 and grows to 120'000'000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t deslocamento = 0;  // seconds east of UTC
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    const auto oh = digitos(t, pos + 1, 2);
    const auto om = digitos(t, pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    deslocamento = (t[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset makes the whole text invalid.
  if (pos != t.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 is 3600 - 7200 = -3600.
  const std::int64_t segundos = dias_de_data(*ano, *mes, *dia) * SEGUNDOS_POR_DIA + *hora * 3600 +
                                *minuto * 60 + *segundo - deslocamento;
  return Lido{segundos, nanos};
}

}  // namespace

std::optional<std::int64_t> unix_ns_de_texto(std::string_view texto) {
  const auto lido = ler_texto(texto);
  if (!lido) return std::nullopt;
  // Nanoseconds in 64 bits reach about 292 years either side of 1970.
  constexpr std::int64_t limite = std::numeric_limits<std::int64_t>::max() / NS_POR_SEGUNDO - 1;
  // The limit stays one second inside the 64-bit range, so neither the product nor the added
  // nanoseconds can overflow.
  if (lido->segundos > limite || lido->segundos < -limite) return std::nullopt;
  return lido->segundos * NS_POR_SEGUNDO + lido->nanos;
}

std::optional<std::int64_t> unix_ms_de_texto(std::string_view texto) {
  const auto lido = ler_texto(texto);
  if (!lido) return std::nullopt;
  // No range test is needed, as four-digit years fit easily in milliseconds. `nanos` counts
  // forward, so the sum rounds down before 1970 too: second -1 with 999'500'000 ns gives -1.
  return lido->segundos * 1000 + lido->nanos / 1'000'000;
}

// Takes over the nanosecond range, so a date in the year 9999 gives nothing here although
// `unix_ms_de_texto` reads it.
std::optional<Instante> instante_de_texto(std::string_view texto) {
  const auto ns = unix_ns_de_texto(texto);
  if (!ns) return std::nullopt;
  return Instante(std::chrono::nanoseconds(*ns));
}

}  // namespace pratovia
