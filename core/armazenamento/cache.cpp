// The dashboard's offline cache: JSON values under text keys.

#include "core/armazenamento/armazenamento.hpp"
#include "core/armazenamento/comum.hpp"
#include "core/json/escritor.hpp"
#include "core/json/leitor.hpp"
#include "core/propagar.hpp"

namespace pratovia {

using zorv::StrType;

namespace {

// The text stored under `chave`, as it is; nothing when the key is absent.
Resultado<std::optional<std::string>> texto_guardado(const Armazenamento& a,
                                                     std::string_view chave) {
  PRATOVIA_VERIFICAR(verificar_texto(chave, "a chave da cache"));
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto cache = rx->open_table<StrType, StrType>(TABELA_CACHE);
  if (!cache) return std::unexpected(erro_motor(cache.error()));
  auto v = cache->get(chave);
  if (!v) return std::unexpected(erro_motor(v.error()));
  if (!*v) return std::optional<std::string>();
  auto texto = (*v)->value();
  if (!texto) return std::unexpected(erro_motor(texto.error()));
  return std::optional<std::string>(std::string(*texto));
}

}  // namespace

// A stored text that does not read is treated like a missing key, by both readers.
Resultado<std::optional<nlohmann::json>> ler_cache(const Armazenamento& a, std::string_view chave) {
  PRATOVIA_ATRIBUIR(auto texto, texto_guardado(a, chave));
  if (!texto) return std::optional<nlohmann::json>();
  auto valor = json::ler_valor(*texto);
  if (!valor) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(*valor));
}

Resultado<std::optional<std::string>> ler_cache_texto(const Armazenamento& a,
                                                      std::string_view chave) {
  PRATOVIA_ATRIBUIR(auto texto, texto_guardado(a, chave));
  // Checked as ler_cache reads it, without keeping what was read; values are stored compact.
  if (texto && !json::verificar_documento(*texto)) return std::optional<std::string>();
  return texto;
}

Resultado<void> guardar_cache(const Armazenamento& a, std::string_view chave,
                              nlohmann::json valor) {
  std::vector<EntradaCache> entradas;
  entradas.push_back({std::string(chave), std::move(valor)});
  return guardar_cache_lote(a, std::move(entradas));
}

Resultado<void> guardar_cache_lote(const Armazenamento& a, std::vector<EntradaCache> entradas) {
  // Every key is checked before the transaction begins: a bad one stores none of the list.
  for (const auto& entrada : entradas)
    PRATOVIA_VERIFICAR(verificar_texto(entrada.chave, "a chave da cache"));
  auto tx = a.base_dados.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  {
    auto cache = tx->open_table<StrType, StrType>(TABELA_CACHE);
    if (!cache) return std::unexpected(erro_motor(cache.error()));
    for (const auto& entrada : entradas) {
      const std::string texto = json::valor_compacto(entrada.valor);
      if (auto r = cache->store(entrada.chave, texto); !r)
        return std::unexpected(erro_motor(r.error()));
    }
  }
  if (auto c = std::move(*tx).commit(); !c) return std::unexpected(erro_motor(c.error()));
  return {};
}

Resultado<void> guardar_cache_textos(
    const Armazenamento& a,
    const std::function<Resultado<void>(const GuardarTextoCache&)>& produzir) {
  auto tx = a.base_dados.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  {
    auto cache = tx->open_table<StrType, StrType>(TABELA_CACHE);
    if (!cache) return std::unexpected(erro_motor(cache.error()));
    auto guardar = [&cache](std::string_view chave, std::string_view texto) -> Resultado<void> {
      PRATOVIA_VERIFICAR(verificar_texto(chave, "a chave da cache"));
      if (auto r = cache->store(chave, texto); !r) return std::unexpected(erro_motor(r.error()));
      return {};
    };
    // Leaving without a commit drops the transaction: nothing of it is stored.
    PRATOVIA_VERIFICAR(produzir(guardar));
  }
  if (auto c = std::move(*tx).commit(); !c) return std::unexpected(erro_motor(c.error()));
  return {};
}

Resultado<std::vector<std::string>> listar_chaves_cache(const Armazenamento& a,
                                                        std::string_view prefixo) {
  PRATOVIA_VERIFICAR(verificar_texto(prefixo, "o prefixo da cache"));
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto cache = rx->open_table<StrType, StrType>(TABELA_CACHE);
  if (!cache) return std::unexpected(erro_motor(cache.error()));
  const auto inicio = StrType::to_bytes(prefixo);
  auto it = cache->range(zorv::RangeStart::included(inicio), zorv::RangeEnd::unbounded());
  if (!it) return std::unexpected(erro_motor(it.error()));
  std::vector<std::string> chaves;
  while (true) {
    auto par = it->next();
    if (!par) return std::unexpected(erro_motor(par.error()));
    if (!*par) break;
    auto chave = (*par)->first.value();
    if (!chave) return std::unexpected(erro_motor(chave.error()));
    // Keys with the prefix are one run from the first key not below it.
    if (!chave->starts_with(prefixo)) break;
    chaves.emplace_back(*chave);
  }
  return chaves;
}

}  // namespace pratovia
