#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).

#include <optional>
#include <string>
#include <string_view>

namespace pratovia {

std::string codificar_base64(std::string_view bytes);

// Strict: alphabet characters only (no white space), length a multiple of four, one or two
// "=" only where the last group needs them, and the spare low bits of the last data
// character zero. Anything else gives no value.
std::optional<std::string> decodificar_base64(std::string_view texto);

}  // namespace pratovia
