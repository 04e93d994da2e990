/*
 * Turns the raw parts of a request into checked values, or into the rejection the handler sends
 * back. Path parameters and query pairs are percent-decoded first and then parsed, numbers in both
 * going through the same decimal reader. A query becomes a JSON object of texts, so the record
 * reader used for bodies also applies its rules to queries. JSON bodies pass a content-type check,
 * then a syntax check, and go on as text that raiz_json parses again.
 */
#include "core/servidor/extratores.hpp"

#include <algorithm>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "core/texto.hpp"

namespace pratovia {

namespace {

// Returns a pointer into pedido.parametros, valid while that list is unchanged, or null when the
// name is absent. The first match wins.
const std::string_view* procurar_parametro(const Pedido& pedido, std::string_view nome) {
  for (const auto& [n, v] : pedido.parametros) {
    if (n == nome) return &v;
  }
  return nullptr;
}

}  // namespace

std::string decodificar_percentagem(std::string_view texto, bool mais_e_espaco) {
  std::string s;
  s.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    // Both digits must lie inside the text, so "%4" at the end stays literal. "%41" gives 4 * 16 +
    // 1 = 65, "A". Decoded output isn't scanned again: "%2541" becomes "%41", not "A".
    if (c == '%' && i + 2 < texto.size()) {
      const int a = digito_hexadecimal(texto[i + 1]);
      const int b = digito_hexadecimal(texto[i + 2]);
      if (a >= 0 && b >= 0) {
        s += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    s += (mais_e_espaco && c == '+') ? ' ' : c;
  }
  return s;
}

std::optional<std::uint64_t> ler_u64_decimal(std::string_view texto) {
  // Only one sign is dropped: "+" alone is then empty and refused, and "++5" fails on its second
  // sign. Leading zeros pass.
  if (texto.starts_with('+')) texto.remove_prefix(1);
  if (texto.empty()) return std::nullopt;
  std::uint64_t valor = 0;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With valor at
    // 1844674407370955161, a next digit of 5 gives exactly 2^64 - 1 and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (valor > (UINT64_MAX - d) / 10) return std::nullopt;
    valor = valor * 10 + d;
  }
  return valor;
}

Extraido<std::string> parametro_texto(const Pedido& pedido, std::string_view nome) {
  const auto* bruto = procurar_parametro(pedido, nome);
  // A handler asking for a parameter its pattern lacks is a fault of the route table.
  if (!bruto) std::abort();
  std::string texto = decodificar_percentagem(*bruto, false);
  if (!utf8_valido(texto)) return std::unexpected(rejeicao_utf8(nome));
  return texto;
}

Extraido<std::uint64_t> parametro_u64(const Pedido& pedido, std::string_view nome) {
  auto texto = parametro_texto(pedido, nome);
  if (!texto) return std::unexpected(std::move(texto.error()));
  auto valor = ler_u64_decimal(*texto);
  if (!valor) return std::unexpected(rejeicao_u64(*texto));
  return *valor;
}

// Hands back no value of its own: what was read reaches the caller through the destinations bound
// in campos.
Extraido<void> ler_consulta(const Pedido& pedido, std::string_view tipo,
                            std::span<const json::CampoRegisto> campos) {
  json::No objeto;
  objeto.tipo = json::No::Tipo::objeto;
  std::string_view resto = pedido.consulta;
  while (!resto.empty()) {
    const auto fim = resto.find('&');
    std::string_view par = resto.substr(0, fim);
    resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 1);
    if (par.empty()) continue;
    // Splitting comes before decoding, so an escaped "&" or "=" stays data. Only the first "="
    // separates: "a=b=c" is key "a" with value "b=c". A key without "=" gets an empty text.
    const auto igual = par.find('=');
    json::Membro membro;
    membro.chave = tornar_utf8_valido(decodificar_percentagem(par.substr(0, igual), true));
    membro.valor.tipo = json::No::Tipo::texto;
    if (igual != std::string_view::npos) {
      membro.valor.texto = tornar_utf8_valido(decodificar_percentagem(par.substr(igual + 1), true));
    }
    // Repeated keys are all kept here, which lets ler_registo see and refuse them.
    objeto.membros.push_back(std::move(membro));
  }
  auto lido = json::ler_registo(objeto, tipo, campos, campos.size());
  if (!lido) {
    return std::unexpected(
        rejeicao(http::status::bad_request, REJEICAO_CONSULTA, lido.error().mensagem));
  }
  return {};
}

// The closure keeps a reference, so destino must outlive every use of it. It is written only on
// success; a refused value leaves it as it was.
json::LerCampo campo_consulta_u64(std::optional<std::uint64_t>& destino) {
  return [&destino](const json::No& no) -> std::expected<void, json::ErroJson> {
    if (no.tipo != json::No::Tipo::texto) return std::unexpected(json::erro_tipo(no, "u64"));
    auto valor = ler_u64_decimal(json::texto_de(no));
    if (!valor) {
      if (json::texto_de(no).empty())
        return std::unexpected(json::ErroJson{"cannot parse integer from empty string", {}});
      return std::unexpected(
          json::ErroJson{"invalid digit found in string or number too large for u64", {}});
    }
    destino = *valor;
    return {};
  };
}

bool tipo_json(std::string_view valor) {
  // Checks the whole value, parameters included, so one non-ASCII byte after the ";" also refuses
  // it.
  for (unsigned char c : valor) {
    if ((c < 32 || c > 126) && c != '\t') return false;
  }
  std::string tipo(valor.substr(0, valor.find(';')));
  tipo = std::string(aparar_espacos(tipo));
  std::ranges::transform(tipo, tipo.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  const auto barra = tipo.find('/');
  if (barra == std::string::npos) return false;
  const std::string_view principal = std::string_view(tipo).substr(0, barra);
  const std::string_view sub = std::string_view(tipo).substr(barra + 1);
  if (principal != "application") return false;
  // The length test demands something before the suffix: "problem+json" passes, a bare "+json"
  // doesn't.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

boost::asio::awaitable<Extraido<std::string>> corpo_bytes(Pedido& pedido) {
  co_return co_await pedido.ler_corpo(pedido.limite_corpo);
}

boost::asio::awaitable<Extraido<std::string>> corpo_json(Pedido& pedido) {
  const auto tipo = pedido.cabecalho.find(http::field::content_type);
  // Checked before the body is read, so a wrong or absent type is refused without waiting for the
  // body.
  if (tipo == pedido.cabecalho.end() || !tipo_json(tipo->value())) {
    co_return std::unexpected(rejeicao_tipo_json());
  }
  auto bytes = co_await pedido.ler_corpo(pedido.limite_corpo);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (auto lido = json::verificar_documento(*bytes); !lido) {
    co_return std::unexpected(
        rejeicao(http::status::bad_request, REJEICAO_SINTAXE_JSON, lido.error().texto()));
  }
  co_return std::move(*bytes);
}

json::No raiz_json(std::string_view texto) {
  auto documento = json::ler_documento(texto, json::niveis_para(texto));
  // Only texts corpo_json accepted come here.
  if (!documento) std::abort();
  return std::move(documento->raiz);
}

}  // namespace pratovia
