#include "core/sincronizacao/ids_locais.hpp"

#include <algorithm>

#include "core/json/compacto.hpp"
#include "core/json/escritor.hpp"
#include "core/json/textos_de_objeto.hpp"

namespace pratovia {

namespace {

bool hex_ascii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool alfanumerico_ascii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::size_t DIGITOS_ID_LOCAL = TAMANHO_ID_LOCAL - PREFIXO_ID_LOCAL.size();

// Whether an id begins at `inicio`, where "local_" was found.
bool id_em(std::string_view texto, std::size_t inicio) {
  const std::size_t digitos = inicio + PREFIXO_ID_LOCAL.size();
  if (texto.size() - digitos < DIGITOS_ID_LOCAL) return false;
  for (std::size_t i = digitos; i < digitos + DIGITOS_ID_LOCAL; ++i)
    if (!hex_ascii(texto[i])) return false;
  const std::size_t fim = inicio + TAMANHO_ID_LOCAL;
  return fim == texto.size() || !alfanumerico_ascii(texto[fim]);
}

// Replaces every occurrence of `id` in `texto` by `por`.
void substituir_todas(std::string& texto, std::string_view id, std::string_view por) {
  std::string saida;
  std::size_t copiado = 0;
  for (std::size_t p = texto.find(id); p != std::string::npos; p = texto.find(id, copiado)) {
    saida.append(texto, copiado, p - copiado);
    saida.append(por);
    copiado = p + id.size();
  }
  if (copiado == 0) return;
  saida.append(texto, copiado);
  texto = std::move(saida);
}

// The cloud id as JSON string content, without its quotes.
std::string conteudo_texto_json(const std::string& id) {
  std::string citado;
  json::escrever_texto(citado, id);
  return citado.substr(1, citado.size() - 2);
}

}  // namespace

std::vector<std::size_t> posicoes_ids_locais(std::string_view texto) {
  std::vector<std::size_t> posicoes;
  std::size_t p = 0;
  while ((p = texto.find(PREFIXO_ID_LOCAL, p)) != std::string_view::npos) {
    if (id_em(texto, p)) {
      posicoes.push_back(p);
      p += TAMANHO_ID_LOCAL;
    } else {
      // "local_local_<32 hex>" holds the id that begins at the second "local_".
      p += PREFIXO_ID_LOCAL.size();
    }
  }
  return posicoes;
}

std::vector<std::string> extrair_ids_locais(std::string_view texto) {
  std::vector<std::string> ids;
  for (std::size_t p : posicoes_ids_locais(texto)) {
    std::string id(texto.substr(p, TAMANHO_ID_LOCAL));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

std::optional<std::string_view> proximo_id_referenciado(const std::vector<std::string>& da_rota,
                                                        const std::vector<std::string>& do_payload,
                                                        const std::optional<std::string>& id_local,
                                                        std::size_t& posicao) {
  while (posicao < da_rota.size() + do_payload.size()) {
    const std::string& id =
        posicao < da_rota.size() ? da_rota[posicao] : do_payload[posicao - da_rota.size()];
    ++posicao;
    if (id_local && id == *id_local) continue;
    return id;
  }
  return std::nullopt;
}

RotaReescrita substituir_ids_locais(std::string_view rota, PayloadJson payload,
                                    const MapaIdsLocais& mapa) {
  if (mapa.empty()) return {std::string(rota), std::move(payload)};

  std::string nova_rota(rota);
  std::vector<std::string> ids = extrair_ids_locais(nova_rota);
  for (auto& id : extrair_ids_locais(payload.texto)) ids.push_back(std::move(id));

  // Once an id is known to be referred to, every occurrence of it is rewritten, also one that
  // runs on into a further letter. In the compact text a local id can only stand inside a
  // JSON string, so the cloud id goes in as string content: the text stays JSON whatever the
  // id holds.
  std::string texto;  // the payload's text, copied once an id is to be rewritten
  bool mudou = false;
  for (const auto& id : ids) {
    auto encontrado = mapa.find(id);
    if (encontrado == mapa.end()) continue;
    if (!mudou) texto = payload.texto;
    mudou = true;
    substituir_todas(nova_rota, id, encontrado->second);
    substituir_todas(texto, id, conteudo_texto_json(encontrado->second));
  }
  if (!mudou) return {std::move(nova_rota), std::move(payload)};
  // Cannot happen with escaped ids; should it, the payload goes as it was rather than broken.
  if (!nlohmann::json::accept(texto)) return {std::move(nova_rota), std::move(payload)};
  // A rewritten key may take another place among its object's members.
  return {std::move(nova_rota), PayloadJson::de_texto_compacto(json::compactar(std::move(texto)))};
}

std::optional<std::string> extrair_id_cloud(std::string_view corpo, bool cortado) {
  // In the order they are looked at.
  static constexpr json::Lugar LUGARES[] = {
      {"", "_id"}, {"data", "_id"}, {"documento", "_id"}, {"pedido", "_id"}};
  const auto achados = json::textos_de_objeto(corpo, LUGARES, cortado);
  if (!achados) return std::nullopt;
  for (const auto& achado : *achados)
    if (achado && !achado->conteudo.empty()) return json::valor_de(*achado);
  return std::nullopt;
}

std::string_view primeiros_caracteres(std::string_view texto, std::size_t limite) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < texto.size() && n < limite; ++n) {
    ++i;
    // Skip the continuation bytes of the character.
    while (i < texto.size() && (static_cast<unsigned char>(texto[i]) & 0xC0) == 0x80) ++i;
  }
  return texto.substr(0, i);
}

std::string mensagem_erro_resposta(std::string_view corpo, bool cortado) {
  static constexpr json::Lugar MENSAGEM[] = {{"", "message"}};
  const auto achados = json::textos_de_objeto(corpo, MENSAGEM, cortado);
  if (achados && achados->front()) return json::valor_de(*achados->front());
  return std::string(primeiros_caracteres(corpo, LIMITE_MENSAGEM_RESPOSTA));
}

bool pronta_para_envio(const Operacao& operacao, Instante agora) {
  if (operacao.tentativas == 0) return true;
  const auto segundos = [](std::int64_t ns) {
    // Whole seconds, rounding down also before 1970.
    return ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
  };
  const std::int64_t inicio = segundos(unix_ns_de_texto(operacao.atualizado_em).value_or(0));
  const std::int64_t decorrido = segundos(unix_ns(agora)) - inicio;
  // A last attempt after now means the wall clock went back: waiting for it to catch up
  // would hold the operation for as long as the jump (hours, days), not for its back-off.
  if (decorrido < 0) return true;
  const std::int64_t espera = std::int64_t{1}
                              << std::min(operacao.tentativas, EXPOENTE_MAXIMO_ESPERA);
  return decorrido >= espera;
}

}  // namespace pratovia
