/*
 * Opens the local database in a data folder, prepares its tables, and offers small reads and
 * writes over its time, number and id-mapping tables. Opening gets a file backend, builds the
 * database over it, opens the tables in a committed transaction, then hands the database, the
 * backend and a reopen hook to BaseDados. The later functions reach the database through that
 * BaseDados, each with a transaction of its own. The queue index is shared between the returned
 * store and the hook, which settles doubtful enqueues and then clears the index. Engine errors are
 * turned into Erro values on the way out.
 */
#include "core/armazenamento/armazenamento.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/armazenamento/comum.hpp"
#include "core/armazenamento/criacao_inacabada.hpp"
#include "core/armazenamento/indice_fila.hpp"
#include "core/log/log.hpp"
#include "core/propagar.hpp"
#include "core/texto.hpp"

namespace pratovia {

using zorv::StrType;
using zorv::U64Type;

// One overload per engine error type, so a caller can pass on whatever step failed in the same
// way. Just the text goes into the Erro, so code that must tell kinds of failure apart has to do
// so before converting, as abrir_armazenamento does.
Erro erro_motor(const zorv::StorageError& e) {
  return erro_simples(zorv::to_string(e));
}
Erro erro_motor(const zorv::TableError& e) {
  return erro_simples(zorv::to_string(e));
}
Erro erro_motor(const zorv::TransactionError& e) {
  return erro_simples(zorv::to_string(e));
}
Erro erro_motor(const zorv::CommitError& e) {
  return erro_simples(zorv::to_string(e));
}
Erro erro_motor(const zorv::DatabaseError& e) {
  return erro_simples(zorv::to_string(e));
}
Erro erro_json(const json::ErroJson& e) {
  return erro_simples(e.texto());
}

namespace {

// The five tables, in creation order.
Resultado<void> abrir_tabelas(const zorv::Database& db) {
  // One transaction covers all the opens: a failure at any of them returns before the commit.
  auto tx = db.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  // Each handle is released before the next table is opened.
  if (auto t = tx->open_table<U64Type, StrType>(TABELA_OUTBOX); !t)
    return std::unexpected(erro_motor(t.error()));
  if (auto t = tx->open_table<StrType, U64Type>(TABELA_META); !t)
    return std::unexpected(erro_motor(t.error()));
  if (auto t = tx->open_table<StrType, StrType>(TABELA_CACHE); !t)
    return std::unexpected(erro_motor(t.error()));
  if (auto t = tx->open_table<U64Type, StrType>(TABELA_SYNC_LOG); !t)
    return std::unexpected(erro_motor(t.error()));
  if (auto t = tx->open_table<StrType, StrType>(TABELA_IDS_LOCAIS); !t)
    return std::unexpected(erro_motor(t.error()));
  if (auto c = std::move(*tx).commit(); !c) return std::unexpected(erro_motor(c.error()));
  return {};
}

// Three outcomes: an error when the engine fails, an empty optional when the key is absent,
// otherwise the number. Callers must check both layers.
Resultado<std::optional<std::uint64_t>> ler_meta(const Armazenamento& a, std::string_view chave) {
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto meta = rx->open_table<StrType, U64Type>(TABELA_META);
  if (!meta) return std::unexpected(erro_motor(meta.error()));
  auto v = meta->get(chave);
  if (!v) return std::unexpected(erro_motor(v.error()));
  if (!*v) return std::optional<std::uint64_t>();
  auto valor = (*v)->value();
  if (!valor) return std::unexpected(erro_motor(valor.error()));
  return std::optional<std::uint64_t>(*valor);
}

// The stored number is read as Unix milliseconds, so this is just for keys written that way, not
// for the operation ids kept in the same table.
Resultado<std::optional<std::string>> ler_tempo_meta(const Armazenamento& a,
                                                     std::string_view chave) {
  PRATOVIA_ATRIBUIR(const auto ms, ler_meta(a, chave));
  if (!ms) return std::optional<std::string>();
  return texto_de_unix_ms(*ms);
}

// The opener used when the caller gives none. It hands the file over as the base Backend type,
// which is what abrir_base stores.
std::expected<std::unique_ptr<zorv::Backend>, zorv::DatabaseError> abrir_ficheiro(
    const std::filesystem::path& caminho) {
  auto backend = zorv::FileBackend::open_path(caminho);
  if (!backend) return std::unexpected(backend.error());
  return std::unique_ptr<zorv::Backend>(std::move(*backend));
}

// Whether the database holds record `id` as `texto`; none when that cannot be read.
std::optional<bool> guarda_registo(const zorv::Database& db, std::uint64_t id,
                                   std::string_view texto) {
  auto rx = db.begin_read();
  if (!rx) return std::nullopt;
  auto outbox = rx->open_table<U64Type, StrType>(TABELA_OUTBOX);
  if (!outbox) return std::nullopt;
  auto v = outbox->get(id);
  if (!v) return std::nullopt;
  // An absent id is a definite no, unlike the failures around it, which leave the question open.
  if (!*v) return false;
  auto guardado = (*v)->value();
  if (!guardado) return std::nullopt;
  // The text is compared too: if the id now holds another record, the answer is false and
  // ao_reabrir leaves that record alone.
  return *guardado == texto;
}

// True only once the commit has succeeded. On false the caller keeps the entry and tries again at
// the next reopen.
bool retirar_registo(const zorv::Database& db, std::uint64_t id) {
  auto tx = db.begin_write();
  if (!tx) return false;
  {
    // The inner scope ends the table handle before the commit consumes the transaction.
    auto outbox = tx->open_table<U64Type, StrType>(TABELA_OUTBOX);
    if (!outbox || !outbox->remove(id)) return false;
  }
  return std::move(*tx).commit().has_value();
}

// Run by each reopen before the new database is in place. The enqueues answered 500 go from
// the file should it hold them (the reopen takes the last synced commit, which none of them
// is in, so this is a guard against an engine that stored a commit it reported as failed);
// the outbox index is dropped and built again from the new database by the next reader.
AoReabrir ao_reabrir(std::shared_ptr<IndiceFila> indice) {
  // The hook owns a share of the index, so the index lives as long as the hook does.
  return [indice = std::move(indice)](const zorv::Database& db) {
    std::vector<std::pair<std::uint64_t, std::string>> incertas;
    {
      // The list is swapped out under the lock and worked on outside it, so no one waits on this
      // mutex during database reads and commits.
      std::lock_guard lock(indice->guarda_incertas);
      incertas.swap(indice->incertas);
    }
    std::vector<std::pair<std::uint64_t, std::string>> por_saber;
    for (auto& [id, texto] : incertas) {
      const std::optional<bool> guardada = guarda_registo(db, id, texto);
      // Only a definite false drops the entry here. An empty optional does not compare equal to
      // false, so an unreadable record goes on to por_saber.
      if (guardada == false) continue;
      if (guardada && retirar_registo(db, id)) {
        log::aviso("pratovia_core::armazenamento",
                   "uma operação respondida com erro estava guardada; foi retirada",
                   {{"operacao_id", id}});
        continue;
      }
      por_saber.emplace_back(id, std::move(texto));
    }
    {
      std::lock_guard lock(indice->guarda_incertas);
      // Appended rather than assigned, because new entries may have been added while the lock was
      // free.
      for (auto& i : por_saber) indice->incertas.push_back(std::move(i));
    }
    // The exclusive lock waits for current holders of porta, so the contents are not cleared under
    // them.
    std::unique_lock exclusivo(indice->porta);
    indice->conteudo.reset();
  };
}

}  // namespace

// Used for the first open and passed to BaseDados as well, so both work with the same settings.
zorv::DatabaseOptions opcoes_motor() {
  zorv::DatabaseOptions opcoes;
  opcoes.page_size = 4096;
  opcoes.region_size = std::nullopt;
  // The two limits split 1 GiB nine to one with whole-number division: 1073741824 / 10 = 107374182
  // for writes, and 9 * 107374182 = 966367638 for reads.
  opcoes.read_cache_limit = 966367638;
  opcoes.write_buffer_limit = 107374182;
  opcoes.repair_callback = [](zorv::RepairSession&) {};
  opcoes.create_version3 = false;
  return opcoes;
}

Resultado<Armazenamento> abrir_armazenamento(const std::filesystem::path& pasta_dados,
                                             Relogio relogio, AbrirBackend abrir_backend) {
  // create_directories gives false without an error when the path is a plain file.
  std::error_code ec;
  std::filesystem::create_directories(pasta_dados, ec);
  // The last test keeps a real error from is_directory; not_a_directory is set only when the check
  // itself worked and said no.
  if (!ec && !std::filesystem::is_directory(pasta_dados, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return std::unexpected(erro_com_causa(fmt::format("não foi possível criar a pasta de dados {}",
                                                      tornar_utf8_valido(pasta_dados.string())),
                                          erro_simples(tornar_utf8_valido(ec.message()))));
  }

  std::filesystem::path caminho = pasta_dados / NOME_FICHEIRO_DADOS;
  const auto falha_abrir = [&](const zorv::DatabaseError& e) {
    return std::unexpected(erro_com_causa(
        fmt::format("não foi possível abrir {}", tornar_utf8_valido(caminho.string())),
        erro_motor(e)));
  };
  if (!abrir_backend) abrir_backend = abrir_ficheiro;
  // The file stays open (and locked) for the life of the store; each open of the database,
  // this one and every reopen after a failed write, goes over it.
  std::shared_ptr<zorv::Backend> ficheiro;
  const auto abrir_base = [&]() -> std::expected<BaseAberta, zorv::DatabaseError> {
    // Any earlier backend is let go first, since the file is locked while it is held.
    ficheiro.reset();
    auto backend = abrir_backend(caminho);
    if (!backend) return std::unexpected(backend.error());
    ficheiro = std::move(*backend);
    return abrir_sobre(ficheiro, true, opcoes_motor());
  };

  auto db = abrir_base();
  // Only a storage error leads to the set-aside attempt; other kinds go straight to falha_abrir.
  if (!db && db.error().is<zorv::DatabaseError::Storage>()) {
    // A first start cut short leaves a file the engine refuses for good; it holds nothing.
    ficheiro.reset();
    auto afastado = afastar_criacao_inacabada(caminho, relogio());
    if (!afastado) return std::unexpected(afastado.error());
    // An empty result means nothing was set aside: the first error stays in db and is reported
    // below. Otherwise the open is tried once more.
    if (*afastado) {
      log::aviso("pratovia_core::armazenamento",
                 "ficheiro de dados com a criação inacabada posto de lado; é criado um novo",
                 {{"ficheiro", tornar_utf8_valido(caminho.string())},
                  {"posto_de_lado", tornar_utf8_valido((*afastado)->string())}});
      db = abrir_base();
    }
  }
  if (!db) return falha_abrir(db.error());

  if (auto t = abrir_tabelas(db->base); !t) return std::unexpected(t.error());
  auto indice = nova_indice_fila();
  // Braced initialisers run left to right, so relogio and indice are copied for BaseDados before
  // they are moved into the last two fields. Reordering the fields would need care here.
  return Armazenamento{
      std::move(caminho),
      BaseDados(std::move(*db), std::move(ficheiro), opcoes_motor(), ao_reabrir(indice), relogio),
      std::move(relogio), std::move(indice)};
}

Resultado<std::optional<std::string>> ler_ultima_sincronizacao(const Armazenamento& a) {
  return ler_tempo_meta(a, META_ULTIMA_SINCRONIZACAO);
}

Resultado<std::optional<std::string>> ler_ultima_copia(const Armazenamento& a) {
  return ler_tempo_meta(a, META_ULTIMA_COPIA);
}

Resultado<std::string> marcar_copia(const Armazenamento& a) {
  // The clock is read once, so the text returned describes the very value stored.
  const std::uint64_t ms = unix_ms(a.relogio());
  if (auto r = guardar_meta(a, META_ULTIMA_COPIA, ms); !r) return std::unexpected(r.error());
  return texto_de_unix_ms(ms).value_or(std::string());
}

Resultado<std::unordered_map<std::string, std::string>> ler_ids_locais(const Armazenamento& a) {
  auto rx = a.base_dados.begin_read();
  if (!rx) return std::unexpected(erro_motor(rx.error()));
  auto tabela = rx->open_table<StrType, StrType>(TABELA_IDS_LOCAIS);
  if (!tabela) return std::unexpected(erro_motor(tabela.error()));
  auto it = tabela->iter();
  if (!it) return std::unexpected(erro_motor(it.error()));
  std::unordered_map<std::string, std::string> mapa;
  while (true) {
    // An error and the end of the table are separate results: the outer check is for failure, the
    // inner one for no more pairs.
    auto par = it->next();
    if (!par) return std::unexpected(erro_motor(par.error()));
    if (!*par) break;
    auto chave = (*par)->first.value();
    if (!chave) return std::unexpected(erro_motor(chave.error()));
    auto valor = (*par)->second.value();
    if (!valor) return std::unexpected(erro_motor(valor.error()));
    // Both texts are copied into owned strings, so the map stays usable after the read transaction
    // ends on return.
    mapa.insert_or_assign(std::string(*chave), std::string(*valor));
  }
  return mapa;
}

Resultado<void> guardar_id_local(const Armazenamento& a, std::string_view id_local,
                                 std::string_view id_nuvem) {
  // Both texts are checked before the write transaction begins, so bad input never opens one.
  PRATOVIA_VERIFICAR(verificar_texto(id_local, "o id local"));
  PRATOVIA_VERIFICAR(verificar_texto(id_nuvem, "o id da nuvem"));
  auto tx = a.base_dados.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  {
    auto tabela = tx->open_table<StrType, StrType>(TABELA_IDS_LOCAIS);
    if (!tabela) return std::unexpected(erro_motor(tabela.error()));
    if (auto r = tabela->insert(id_local, id_nuvem); !r)
      return std::unexpected(erro_motor(r.error()));
  }
  if (auto c = std::move(*tx).commit(); !c) return std::unexpected(erro_motor(c.error()));
  return {};
}

namespace {
// Beside the meta values of their own; a local id is ASCII of a fixed length.
std::string chave_id_cortado(std::string_view id_local) {
  // The prefix keeps these keys apart from the time keys in the same table: local id "L1" gives
  // "id_cortado:L1".
  return fmt::format("id_cortado:{}", id_local);
}
}  // namespace

// Stores an operation id, not a time, under the prefixed key; ler_id_cortado reads it back.
Resultado<void> guardar_id_cortado(const Armazenamento& a, std::string_view id_local,
                                   std::uint64_t operacao_id) {
  PRATOVIA_VERIFICAR(verificar_texto(id_local, "o id local"));
  return guardar_meta(a, chave_id_cortado(id_local), operacao_id);
}

Resultado<std::optional<std::uint64_t>> ler_id_cortado(const Armazenamento& a,
                                                       std::string_view id_local) {
  return ler_meta(a, chave_id_cortado(id_local));
}

// The second argument becomes the subject of the message, as in "o id local não é texto UTF-8
// válido".
Resultado<void> verificar_texto(std::string_view texto, std::string_view o_que) {
  if (utf8_valido(texto)) return {};
  return std::unexpected(erro_simples(fmt::format("{} não é texto UTF-8 válido", o_que)));
}

// Each call is a transaction and a commit of its own, so two values written by two calls are not
// stored together or not at all.
Resultado<void> guardar_meta(const Armazenamento& a, std::string_view chave, std::uint64_t valor) {
  auto tx = a.base_dados.begin_write();
  if (!tx) return std::unexpected(erro_motor(tx.error()));
  {
    auto meta = tx->open_table<StrType, U64Type>(TABELA_META);
    if (!meta) return std::unexpected(erro_motor(meta.error()));
    if (auto r = meta->insert(chave, valor); !r) return std::unexpected(erro_motor(r.error()));
  }
  if (auto c = std::move(*tx).commit(); !c) return std::unexpected(erro_motor(c.error()));
  return {};
}

std::string agora_texto(const Relogio& relogio) {
  return texto_rfc3339(relogio());
}

}  // namespace pratovia
