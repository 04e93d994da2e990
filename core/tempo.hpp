#pragma once

// Times as the program stores and answers them: RFC 3339 text in UTC, always with the offset
// "+00:00" (never "Z") and a fraction of 3, 6 or 9 digits (the fewest that are exact, none for
// a whole second); Unix milliseconds (u64) for the counters of the store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pratovia {

// An instant of the system clock in nanoseconds since the Unix epoch.
using Instante = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The clock seam: the store, the probe and the sync pass read "now" through one of these,
// so tests can fix the time.
using Relogio = std::function<Instante()>;

// The real system clock (UTC).
Relogio relogio_sistema();

// A clock that always reads `instante` (tests).
Relogio relogio_fixo(Instante instante);

// The instant as RFC 3339 text, e.g. "2026-03-01T12:00:00.120+00:00". (An Instante spans the
// years 1677 to 2262, so there is always a text.)
std::string texto_rfc3339(Instante instante);

// Now, read once from `relogio`, as RFC 3339 text.
std::string texto_agora(const Relogio& relogio);

// Nanoseconds since the epoch (negative before 1970).
std::int64_t unix_ns(Instante instante);

// Whole milliseconds since the epoch, the sub-millisecond rest dropped; 0 before 1970.
std::uint64_t unix_ms(Instante instante);

// The stored milliseconds (taken as a signed count) as RFC 3339 text with 3 fraction digits,
// or none for a whole second. A count that is no writable calendar date gives no text.
std::optional<std::string> texto_de_unix_ms(std::uint64_t ms);

// Reads RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then
// "Z" or a numeric offset "+HH:MM" / "-HH:MM" ("t" and "z" in lower case accepted too).
std::optional<Instante> instante_de_texto(std::string_view texto);

// The same, as Unix nanoseconds or milliseconds (floor).
std::optional<std::int64_t> unix_ns_de_texto(std::string_view texto);
std::optional<std::int64_t> unix_ms_de_texto(std::string_view texto);

}  // namespace pratovia
