// The answer as it arrives: curl's header and body callbacks, which keep the status and
// headers of the last answer only and at most the body's limit of its bytes, and the lookup of
// a header by name. Apart because they run inside curl for every piece of every answer, and
// what a RespostaWeb holds is decided here alone.

#include "core/estado/cliente_web_interno.hpp"

#include <algorithm>

namespace pratovia {

namespace detalhe_cliente_web {

namespace {

std::string_view aparar(std::string_view texto) {
  auto inicio = texto.find_first_not_of(" \t\r\n");
  if (inicio == std::string_view::npos) return {};
  auto fim = texto.find_last_not_of(" \t\r\n");
  return texto.substr(inicio, fim - inicio + 1);
}

}  // namespace

std::size_t ao_cabecalho(char* dados, std::size_t, std::size_t n, void* utilizador) {
  auto* t = static_cast<Transferencia*>(utilizador);
  std::string_view linha(dados, n);
  if (linha.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx or a redirect): only the last one counts.
    t->resposta.cabecalhos.clear();
    std::string().swap(t->resposta.corpo);
    t->resposta.corpo_cortado = false;
    t->bloco_final = false;
    auto espaco = linha.find(' ');
    unsigned estado = 0;
    if (espaco != std::string_view::npos)
      for (std::size_t i = espaco + 1; i < linha.size() && linha[i] >= '0' && linha[i] <= '9'; ++i)
        estado = estado * 10 + static_cast<unsigned>(linha[i] - '0');
    t->resposta.estado = estado;
    return n;
  }
  if (t->bloco_final) return n;  // trailers
  auto conteudo = aparar(linha);
  if (conteudo.empty()) {
    if (t->resposta.estado >= 200) {
      t->bloco_final = true;
      if (t->pedido.apenas_cabecalhos) {
        t->parou_nos_cabecalhos = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
      }
    }
    return n;
  }
  if ((linha.front() == ' ' || linha.front() == '\t') && !t->resposta.cabecalhos.empty()) {
    auto& valor = t->resposta.cabecalhos.back().second;
    valor += ' ';
    valor += conteudo;
    return n;
  }
  auto dois_pontos = conteudo.find(':');
  if (dois_pontos == std::string_view::npos) return n;
  t->resposta.cabecalhos.emplace_back(std::string(conteudo.substr(0, dois_pontos)),
                                      std::string(aparar(conteudo.substr(dois_pontos + 1))));
  return n;
}

// Curl hands over the body as it arrives, decoded piece by piece when a transfer coding
// packs it: nothing beyond the limit is ever held, however long the body or its coding.
std::size_t ao_corpo(char* dados, std::size_t, std::size_t n, void* utilizador) {
  auto* t = static_cast<Transferencia*>(utilizador);
  auto& corpo = t->resposta.corpo;
  if (t->resposta.corpo_cortado) return n;  // read on to the end, kept no more
  const std::size_t limite = t->pedido.tamanho_maximo_corpo.value_or(LIMITE_CORPO_RESPOSTA);
  std::size_t guardar = n;
  if (n > limite - corpo.size()) {
    if (t->pedido.tamanho_maximo_corpo) {
      t->corpo_recusado = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->resposta.corpo_cortado = true;
    guardar = limite - corpo.size();
  }
  // Grown by doubling, but never to more room than the limit.
  if (corpo.size() + guardar > corpo.capacity())
    corpo.reserve(std::min(limite, std::max(corpo.size() + guardar, 2 * corpo.capacity())));
  corpo.append(dados, guardar);
  return n;
}

}  // namespace detalhe_cliente_web

std::optional<std::string_view> cabecalho_resposta(RespostaWeb const& resposta,
                                                   std::string_view nome) {
  using detalhe_cliente_web::iguais_sem_caixa;
  for (auto const& [n, v] : resposta.cabecalhos)
    if (iguais_sem_caixa(n, nome)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace pratovia
