#pragma once

// The local store: the data file "pratovia.zorv" in the data folder with its five tables
// (`outbox`, `meta`, `cache`, `sync_log`, `ids_locais`), and every operation on them.
//
// Each operation begins and finishes its own transactions on the calling thread; the engine
// serialises writers and lets readers see the last commit. The one lock the store takes is its
// outbox index's (indice_fila.hpp): a commit that changes `outbox` holds it exclusively while it
// commits and updates the index, and the listings and the summary hold it shared while they
// begin their read and copy from the index, so what they read from the index always matches
// their snapshot of the table. Every engine failure comes back as an `Erro` whose text is the
// engine's own.
//
//   auto store = abrir_armazenamento(pasta);            // creates folder, file and tables
//   auto op = enfileirar_operacao(*store, nova);         // id from `meta.proximo_id`
//   auto lista = listar_pendentes(*store, 1000);         // oldest first
//
// The store is never closed by the program: the engine repairs the file at the next open.
// After a failed write it opens the database again over the same file before the next write,
// at the last commit that reached the disk (base_dados.hpp); reads go on meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/armazenamento/base_dados.hpp"
#include "core/armazenamento/erro.hpp"
#include "core/armazenamento/operacao.hpp"
#include "core/tempo.hpp"
#include "engine/db.hpp"

namespace pratovia {

inline constexpr std::string_view NOME_FICHEIRO_DADOS = "pratovia.zorv";

// Table names.
inline constexpr std::string_view TABELA_OUTBOX = "outbox";
inline constexpr std::string_view TABELA_META = "meta";
inline constexpr std::string_view TABELA_CACHE = "cache";
inline constexpr std::string_view TABELA_SYNC_LOG = "sync_log";
inline constexpr std::string_view TABELA_IDS_LOCAIS = "ids_locais";

// Keys of `meta`.
inline constexpr std::string_view META_PROXIMO_ID = "proximo_id";
inline constexpr std::string_view META_ULTIMA_COPIA = "ultima_copia_ms";
inline constexpr std::string_view META_ULTIMA_SINCRONIZACAO = "ultima_sincronizacao_ms";

inline constexpr std::string_view VERSAO_PROGRAMA = "0.5.0";

// The outbox index of the listings and the summary (indice_fila.hpp).
struct IndiceFila;
std::shared_ptr<IndiceFila> nova_indice_fila();

// The store handle. Copies share the open database and its outbox index.
struct Armazenamento {
  std::filesystem::path caminho;  // the data folder joined with "pratovia.zorv"
  BaseDados base_dados;
  Relogio relogio;  // "now" for every stored time and sync-log key
  std::shared_ptr<IndiceFila> indice = nova_indice_fila();
};

template <class T>
using Resultado = std::expected<T, Erro>;

// ---- opening, meta values, id map (armazenamento.cpp) ----

// The engine settings of the data file.
zorv::DatabaseOptions opcoes_motor();

// Creates `pasta_dados` with its parents, opens (creating) the data file under its exclusive
// lock and opens the five tables in one committed write transaction. A file left by a first
// start cut short (criacao_inacabada.hpp) is moved aside, with a warning, and a new one made.
// `abrir_backend` opens the file for the engine at the start (every reopen goes over the file
// it gave); the program's (the default) is zorv::FileBackend::open_path, which locks the file.
using AbrirBackend =
    std::function<std::expected<std::unique_ptr<zorv::Backend>, zorv::DatabaseError>(
        const std::filesystem::path& caminho)>;
Resultado<Armazenamento> abrir_armazenamento(const std::filesystem::path& pasta_dados,
                                             Relogio relogio = relogio_sistema(),
                                             AbrirBackend abrir_backend = {});

Resultado<std::optional<std::string>> ler_ultima_sincronizacao(const Armazenamento& a);
Resultado<std::optional<std::string>> ler_ultima_copia(const Armazenamento& a);
// Stores now (Unix ms) as `ultima_copia_ms` and answers that moment as text.
Resultado<std::string> marcar_copia(const Armazenamento& a);

Resultado<std::unordered_map<std::string, std::string>> ler_ids_locais(const Armazenamento& a);
Resultado<void> guardar_id_local(const Armazenamento& a, std::string_view id_local,
                                 std::string_view id_nuvem);

// A record that reached the cloud under `id_local` while its reply was cut (the client keeps
// the first 4 MiB) before any cloud id: the operation that sent it, kept in `meta` so that the
// refusal of a dependant, passes later, can say what happened rather than that it never arrived.
Resultado<void> guardar_id_cortado(const Armazenamento& a, std::string_view id_local,
                                   std::uint64_t operacao_id);
Resultado<std::optional<std::uint64_t>> ler_id_cortado(const Armazenamento& a,
                                                       std::string_view id_local);

// The program's error value for an engine failure: the engine's text, unchanged.
Erro erro_motor(const zorv::StorageError& e);
Erro erro_motor(const zorv::TableError& e);
Erro erro_motor(const zorv::TransactionError& e);
Erro erro_motor(const zorv::CommitError& e);
Erro erro_motor(const zorv::DatabaseError& e);
Erro erro_json(const json::ErroJson& e);

// ---- enqueueing and the sync log (fila.cpp) ----

inline constexpr std::string_view MENSAGEM_GUARDADA = "Operação guardada no computador";

// Gives the next id to the operation, stores it as "pendente" and logs it. A record the
// reader would refuse (a payload nested too deep) is refused here and nothing is stored.
Resultado<Operacao> enfileirar_operacao(const Armazenamento& a, NovaOperacao nova);

// Appends one record to `sync_log` (the message cut to 600 characters). Keys follow the
// clock and never repeat or go backwards, so no record replaces another.
Resultado<void> registar_log(const Armazenamento& a, std::optional<std::uint64_t> operacao_id,
                             bool sucesso, std::string_view mensagem);

// The compact text of one sync-log record: criado_em, mensagem, operacao_id, sucesso.
std::string registo_log_para_json(std::string_view criado_em, std::string_view mensagem,
                                  std::optional<std::uint64_t> operacao_id, bool sucesso);

// The sync-log key of a clock reading: Unix ms × 1000 + (nanoseconds within the second % 1000).
std::uint64_t chave_log(Instante instante);

// ---- listings and the queue summary (listagens.cpp) ----

struct ResumoFila {
  std::uint64_t pendentes = 0;
  std::uint64_t erros = 0;
  std::uint64_t sincronizadas = 0;
  std::uint64_t recusadas = 0;
  std::optional<std::string> mais_antiga_pendente;
  std::optional<std::string> ultima_copia;
  std::optional<std::string> ultima_sincronizacao;
  std::string caminho_dados;
  bool online = false;
  bool sincronizando = false;
  std::string versao{VERSAO_PROGRAMA};
  std::string cloud_url;

  bool operator==(const ResumoFila&) const = default;
};

// The 12 members in declaration order, absent texts as null.
std::string resumo_fila_para_json(const ResumoFila& resumo);

// Operations whose `estado` is exactly `estado`, newest first, at most `limite`.
Resultado<std::vector<Operacao>> listar_por_estado(const Armazenamento& a, std::string_view estado,
                                                   std::uint64_t limite);
// Operations not in a final state, oldest first, at most `limite`; with `depois_de`, only those
// with a greater id (so a caller can walk the whole queue a piece at a time).
Resultado<std::vector<Operacao>> listar_pendentes(
    const Armazenamento& a, std::uint64_t limite,
    std::optional<std::uint64_t> depois_de = std::nullopt);
// The highest id in the outbox, whatever its state; none when it is empty.
Resultado<std::optional<std::uint64_t>> ultimo_id_fila(const Armazenamento& a);
// How many operations are not in a final state, from the outbox index: no record is decoded but
// the first that does not decode, which fails the count as it fails the listing of them all.
Resultado<std::uint64_t> contar_pendentes(const Armazenamento& a);
// Every operation with an id below `antes` (all when absent), newest first, at most `limite`.
Resultado<std::vector<Operacao>> listar_historico(const Armazenamento& a,
                                                  std::optional<std::uint64_t> antes,
                                                  std::uint64_t limite);
// Counts by state and the store's times; `online` false and `cloud_url` empty for the caller.
Resultado<ResumoFila> resumo_fila(const Armazenamento& a, bool sincronizando);

// The listings and the summary keep an index of the outbox that the store's own writes keep up
// to date. Code that writes the `outbox` table directly calls this afterwards; the next listing
// rebuilds the index from the table.
void descartar_indice_fila(const Armazenamento& a);

// ---- operation state changes (estados.cpp) ----

inline constexpr std::string_view MENSAGEM_SINCRONIZADA = "Sincronizada com a cloud";

// Rewrites the operation's state (with `erro`: also ultimo_erro and tentativas + 1). Reads the
// record inside its own write transaction. Gives false when the id is not in the outbox.
Resultado<bool> atualizar_estado_operacao(const Armazenamento& a, std::uint64_t id,
                                          std::string_view estado,
                                          std::optional<std::string_view> erro);
// Outcomes of a send attempt. An id that is not in the outbox changes nothing there but still
// gets its sync-log record (and, for marcar_sincronizada, the new last-sync time).
Resultado<void> registar_falha(const Armazenamento& a, std::uint64_t id, std::string_view erro);
Resultado<void> marcar_recusada(const Armazenamento& a, std::uint64_t id, std::string_view erro);
Resultado<void> marcar_sincronizada(const Armazenamento& a, std::uint64_t id,
                                    std::string_view mensagem);
// The user's repeat ("pendente", reiniciar) and discard ("descartada"). False for a missing id
// or a "sincronizado" operation, which are left alone.
Resultado<bool> alterar_estado_pelo_utilizador(const Armazenamento& a, std::uint64_t id,
                                               std::string_view estado, bool reiniciar);
// Puts `token` on every operation not "sincronizado" whose utilizador_id equals the given one.
Resultado<std::uint64_t> renovar_token(const Armazenamento& a, std::string_view token,
                                       const std::optional<std::string>& utilizador_id);
// Removes the "sincronizado" operations; gives the number removed.
Resultado<std::uint64_t> limpar_sincronizadas(const Armazenamento& a);

// ---- cache table (cache.cpp) ----

struct EntradaCache {
  std::string chave;
  nlohmann::json valor;
};

// Absent when no value is stored or the stored text does not read as JSON.
Resultado<std::optional<nlohmann::json>> ler_cache(const Armazenamento& a, std::string_view chave);
Resultado<void> guardar_cache(const Armazenamento& a, std::string_view chave, nlohmann::json valor);
// One transaction for the whole list; a later entry with the same key wins.
Resultado<void> guardar_cache_lote(const Armazenamento& a, std::vector<EntradaCache> entradas);

// The stored compact text of a value, without making a tree of it; absent as for ler_cache.
Resultado<std::optional<std::string>> ler_cache_texto(const Armazenamento& a,
                                                      std::string_view chave);
// Stores values given as their compact text (json::compactar), in one transaction: `produzir`
// hands each key and text to the function it is given, in order, and a later entry with the
// same key wins. When a key is refused or `produzir` fails, nothing is stored.
using GuardarTextoCache =
    std::function<Resultado<void>(std::string_view chave, std::string_view texto)>;
Resultado<void> guardar_cache_textos(
    const Armazenamento& a,
    const std::function<Resultado<void>(const GuardarTextoCache&)>& produzir);
// The keys that begin with `prefixo`, in ascending byte order.
Resultado<std::vector<std::string>> listar_chaves_cache(const Armazenamento& a,
                                                        std::string_view prefixo);

}  // namespace pratovia
