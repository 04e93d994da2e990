#include "core/execucao/pool.hpp"

#include <fmt/format.h>

namespace pratovia {

namespace {

// A panic message written as a quoted literal: quotes, backslashes and control characters
// escaped, everything else as it is.
std::string citar(std::string_view texto) {
  std::string s = "\"";
  for (unsigned char c : texto) {
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\0':
        s += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          s += fmt::format("\\u{{{:x}}}", c);
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
  return s;
}

}  // namespace

std::string FalhaTarefa::texto() const {
  if (tipo == Tipo::cancelada) return fmt::format("task {} was cancelled", id);
  if (!mensagem) return fmt::format("task {} panicked", id);
  return fmt::format("task {} panicked with message {}", id, citar(*mensagem));
}

boost::asio::thread_pool& pool_bloqueante() {
  // Store commits wait on the disk; enough threads that concurrent requests queue in the
  // engine's writer slot rather than behind each other's reads.
  static boost::asio::thread_pool pool(16);
  return pool;
}

std::uint64_t proximo_id_tarefa() {
  static std::atomic<std::uint64_t> proximo{1};
  return proximo.fetch_add(1);
}

}  // namespace pratovia
