/*
 * Gives each test a real store on disk, reached both through the store's own functions and through
 * direct transactions on its tables. The fixture declares the folder before the store, so on
 * destruction the store closes first and the folder is removed last. The store's clock shares its
 * counter with the fixture, so moving the time also reaches a store that is already open. Raw
 * writes go through plantar, which drops the outbox index so that later calls see the new text;
 * raw reads copy a whole table into a map that outlives its transaction.
 */
#pragma once

// A store in a fresh temporary folder, with a clock the test moves by hand, and helpers that
// read the raw tables.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/armazenamento/armazenamento.hpp"

namespace pratovia::testing {

// 2026-03-01T12:00:00Z
inline constexpr std::int64_t INSTANTE_BASE_NS = 1772366400LL * 1'000'000'000LL;

struct RelogioManual {
  // Copies of this struct share one counter, so definir and avancar can be const and still move
  // the time for every copy. It is atomic because store calls on other threads may read it
  // meanwhile.
  std::shared_ptr<std::atomic<std::int64_t>> ns =
      std::make_shared<std::atomic<std::int64_t>>(INSTANTE_BASE_NS);

  // The returned clock holds its own reference to the counter, so it stays valid even after this
  // object is gone.
  Relogio relogio() const {
    return [ns = ns] { return Instante(std::chrono::nanoseconds(ns->load())); };
  }
  void definir(std::int64_t v) const { ns->store(v); }
  void avancar(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

class PastaTemporaria {
 public:
  PastaTemporaria() {
    std::random_device rd;
    caminho_ = std::filesystem::temp_directory_path() /
               ("pratovia-store-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(caminho_);
  }
  ~PastaTemporaria() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test run.
    std::error_code ec;
    std::filesystem::remove_all(caminho_, ec);
  }
  const std::filesystem::path& caminho() const { return caminho_; }

 private:
  std::filesystem::path caminho_;
};

inline Armazenamento abrir_ou_falhar(const std::filesystem::path& pasta, Relogio relogio) {
  auto a = abrir_armazenamento(pasta, std::move(relogio));
  if (!a) {
    ADD_FAILURE() << "abrir_armazenamento: " << a.error().mensagem
                  << (a.error().causa ? " / " + a.error().causa->mensagem : "");
    // ADD_FAILURE only records the failure and there is no store to return, so the run stops here
    // with the message already printed.
    std::abort();
  }
  return std::move(*a);
}

class StoreTest : public ::testing::Test {
 public:
  PastaTemporaria pasta;
  RelogioManual relogio;
  std::optional<Armazenamento> store;

  void SetUp() override {
    // The "dados" subfolder does not exist yet, so each SetUp also makes the store create its
    // folder.
    store.emplace(abrir_ou_falhar(pasta.caminho() / "dados", relogio.relogio()));
  }
  const Armazenamento& a() const { return *store; }

  // Reopens the store (the old handle is closed first).
  void reabrir() {
    // Needed before emplace: its argument is evaluated while the old store would still be open,
    // and the second open would be refused by the exclusive lock.
    store.reset();
    store.emplace(abrir_ou_falhar(pasta.caminho() / "dados", relogio.relogio()));
  }

  Operacao enfileirar(std::string tipo = "venda", std::string rota = "/api/vendas") {
    NovaOperacao n;
    n.tipo = std::move(tipo);
    n.rota = std::move(rota);
    auto o = enfileirar_operacao(a(), std::move(n));
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().mensagem);
    // On failure the test goes on with a default Operacao, the failure being already recorded
    // above.
    return o.value_or(Operacao{});
  }

  // Stores a record text directly under `id` (damaged or hand-made records).
  void plantar(std::uint64_t id, std::string_view texto) {
    auto tx = a().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      // The inner block ends the table handle before the transaction it came from is moved into
      // commit.
      auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(id, texto).has_value());
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
    // Written behind the store's back: its outbox index must be rebuilt.
    descartar_indice_fila(a());
  }

  // Sets the stored `estado` of operation `id`, leaving the rest as it is.
  void definir_estado(std::uint64_t id, std::string_view estado) {
    // Throws std::out_of_range when no record has this id, so the operation must be stored
    // beforehand.
    auto texto = outbox().at(id);
    auto o = operacao_de_json(texto);
    ASSERT_TRUE(o.has_value());
    o->estado = std::string(estado);
    // The whole record is decoded and written again under the same id, so a text the strict reader
    // refuses cannot be changed this way.
    plantar(id, operacao_para_json(*o).value());
  }

  // K is the table's key type: U64Type gives a map keyed by std::uint64_t, any other a map keyed
  // by std::string.
  template <class K>
  std::map<
      typename std::conditional_t<std::is_same_v<K, zorv::U64Type>, std::uint64_t, std::string>,
      std::string>
  tabela_texto(std::string_view nome) const {
    std::map<std::conditional_t<std::is_same_v<K, zorv::U64Type>, std::uint64_t, std::string>,
             std::string>
        m;
    auto rx = a().base_dados.begin_read();
    EXPECT_TRUE(rx.has_value());
    auto t = rx->open_table<K, zorv::StrType>(nome);
    EXPECT_TRUE(t.has_value());
    auto it = t->iter();
    EXPECT_TRUE(it.has_value());
    while (true) {
      auto par = it->next();
      EXPECT_TRUE(par.has_value());
      // next() gives a result around an optional: an error and the end of the table both leave the
      // loop, but only the error fails the expectation above.
      if (!par || !*par) break;
      auto k = (*par)->first.value();
      auto v = (*par)->second.value();
      m.emplace(typename decltype(m)::key_type(*k), std::string(*v));
    }
    return m;
  }

  std::map<std::uint64_t, std::string> outbox() const {
    return tabela_texto<zorv::U64Type>(TABELA_OUTBOX);
  }
  std::vector<std::string> sync_log() const {
    std::vector<std::string> v;
    // The map is ordered by key, so the texts come out in ascending key order.
    for (auto& [k, t] : tabela_texto<zorv::U64Type>(TABELA_SYNC_LOG)) v.push_back(t);
    return v;
  }
  std::map<std::uint64_t, std::string> sync_log_com_chaves() const {
    return tabela_texto<zorv::U64Type>(TABELA_SYNC_LOG);
  }

  std::optional<std::uint64_t> meta(std::string_view chave) const {
    auto rx = a().base_dados.begin_read();
    EXPECT_TRUE(rx.has_value());
    auto t = rx->open_table<zorv::StrType, zorv::U64Type>(TABELA_META);
    EXPECT_TRUE(t.has_value());
    auto v = t->get(chave);
    EXPECT_TRUE(v.has_value());
    // A missing key gives nullopt without failing the test; a failed read gives it too, after the
    // expectation above has recorded it.
    if (!v || !*v) return std::nullopt;
    return *(*v)->value();
  }

  std::vector<std::uint64_t> ids(const std::vector<Operacao>& lista) const {
    std::vector<std::uint64_t> v;
    for (const auto& o : lista) v.push_back(o.id);
    return v;
  }
};

}  // namespace pratovia::testing
