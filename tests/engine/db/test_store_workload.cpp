// The local store's shape of use: five tables of the store's exact types, one durable commit
// per operation, removals, a prefix walk of "cache" and a newest-first walk of "outbox".

#include <gtest/gtest.h>

#include <map>

#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

// Runs ten thousand small transactions against the database while plain maps record what each
// table should hold. store_operation makes every change in the open transaction and in the Model
// side by side, so the two agree only once its commit has succeeded. expect_model then compares
// each table with its map: on the live database, after a clean reopen, and on an image taken
// before the close.
struct Model {
  std::map<std::uint64_t, std::string> outbox, sync_log;
  std::map<std::string, std::uint64_t> meta;
  std::map<std::string, std::string> cache, ids_locais;
};

// Table and map are walked in step, which works because both yield keys in ascending order. A
// surplus row stops at the ASSERT_NE before the map's end is dereferenced; a missing last row
// leaves `expected` short of the end.
template <class K, class V, class M>
void expect_table(const ReadTransaction& rx, std::string_view name, const M& model) {
  auto t = rx.open_table<K, V>(name);
  ASSERT_TRUE(t.has_value()) << to_string(t.error());
  EXPECT_EQ(t->len(), model.size()) << name;
  auto it = t->iter();
  ASSERT_TRUE(it.has_value());
  auto expected = model.begin();
  while (true) {
    auto entry = it->next();
    ASSERT_TRUE(entry.has_value());
    if (!*entry) break;
    ASSERT_NE(expected, model.end()) << name;
    EXPECT_EQ(*(*entry)->first.value(), expected->first) << name;
    EXPECT_EQ(*(*entry)->second.value(), expected->second) << name;
    ++expected;
  }
  EXPECT_EQ(expected, model.end()) << name;
}

// One read transaction covers all five tables, so they are compared as of the same commit. Each
// must already exist; operation 0 creates them all, since 0 is divisible by 7 and by 11.
void expect_model(const Database& db, const Model& m) {
  auto rx = db.begin_read();
  ASSERT_TRUE(rx.has_value());
  expect_table<U64Type, StrType>(*rx, "outbox", m.outbox);
  expect_table<U64Type, StrType>(*rx, "sync_log", m.sync_log);
  expect_table<StrType, U64Type>(*rx, "meta", m.meta);
  expect_table<StrType, StrType>(*rx, "cache", m.cache);
  expect_table<StrType, StrType>(*rx, "ids_locais", m.ids_locais);
}

// One store operation: queue an operation, log it, bump the counter; every few operations a
// cache entry, an id pair, or the removal of an old operation.
void store_operation(const Database& db, Model& m, std::uint64_t i) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    auto meta = tx->open_table<StrType, U64Type>("meta");
    ASSERT_TRUE(meta.has_value());
    auto next = meta->get("proximo_id");
    ASSERT_TRUE(next.has_value());
    // With no stored counter the ids start at 1, so operation i gets id i + 1. The id is copied
    // out and the guard given up before the same key is written.
    std::uint64_t id = *next ? *(*next)->value() : 1;
    next->reset();
    ASSERT_TRUE(meta->insert("proximo_id", id + 1).has_value());
    m.meta["proximo_id"] = id + 1;

    auto outbox = tx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(outbox.has_value());
    std::string record =
        fmt::format("{{\"id\":{},\"rota\":\"/pedidos\",\"estado\":\"pendente\"}}", id);
    ASSERT_TRUE(outbox->insert(id, record).has_value());
    m.outbox[id] = record;
    // Here id - 10 equals i - 9, a multiple of 3 that was not removed before: i = 12 has id 13 and
    // removes 3, i = 15 removes 6.
    if (i % 3 == 0 && id > 10) {
      auto removed = outbox->remove(id - 10);
      ASSERT_TRUE(removed.has_value());
      if (m.outbox.erase(id - 10)) {
        EXPECT_TRUE(removed->has_value());
      }
    }

    auto log = tx->open_table<U64Type, StrType>("sync_log");
    ASSERT_TRUE(log.has_value());
    std::string line = fmt::format("operação {} enfileirada", id);
    ASSERT_TRUE(log->insert(id, line).has_value());
    m.sync_log[id] = line;

    if (i % 7 == 0) {
      auto cache = tx->open_table<StrType, StrType>("cache");
      ASSERT_TRUE(cache.has_value());
      std::string key = fmt::format("{}:{}", i % 2 ? "img" : "menu", i);
      ASSERT_TRUE(cache->insert(key, std::string(200 + i % 500, 'c')).has_value());
      m.cache[key] = std::string(200 + i % 500, 'c');
    }
    if (i % 11 == 0) {
      auto ids = tx->open_table<StrType, StrType>("ids_locais");
      ASSERT_TRUE(ids.has_value());
      std::string local = fmt::format("local_{:032x}", i);
      ASSERT_TRUE(ids->insert(local, fmt::format("cloud-{}", i)).has_value());
      m.ids_locais[local] = fmt::format("cloud-{}", i);
    }
  }
  auto c = std::move(*tx).commit();
  ASSERT_TRUE(c.has_value()) << to_string(c.error());
}

TEST(StoreWorkload, TenThousandCommitsSurviveCleanAndUncleanReopen) {
  MemoryStore store;
  Model m;
  std::optional<MemoryStore> crashed;
  std::uint64_t last = 0;
  {
    Database db = open_db(store);
    for (std::uint64_t i = 0; i < 10000; ++i) {
      store_operation(db, m, i);
      // A failed ASSERT returns only from store_operation itself, so the loop has to stop on its
      // own.
      if (::testing::Test::HasFatalFailure()) return;
    }
    expect_model(db, m);
    // Freed pages are reused: the file stays near the size of its live data.
    EXPECT_LT(store.contents().size(), 16u << 20) << store.contents().size();

    auto rx = db.begin_read();
    ASSERT_TRUE(rx.has_value());
    // Prefix walk of "cache": every key from "img:" up to the first key past the prefix.
    auto cache = rx->open_table<StrType, StrType>("cache");
    ASSERT_TRUE(cache.has_value());
    // The bare prefix sorts before every key that begins with it, and the "menu:" keys sort after
    // them all, so stopping at the first foreign key misses none.
    auto from = StrType::to_bytes("img:");
    auto walk = cache->range(RangeStart::included(from), RangeEnd::unbounded());
    ASSERT_TRUE(walk.has_value());
    std::size_t prefixed = 0;
    while (true) {
      auto e = walk->next();
      ASSERT_TRUE(e.has_value());
      if (!*e) break;
      std::string_view key = *(*e)->first.value();
      if (!key.starts_with("img:")) break;
      ++prefixed;
    }
    EXPECT_EQ(prefixed, static_cast<std::size_t>(std::count_if(
                            m.cache.begin(), m.cache.end(),
                            [](const auto& kv) { return kv.first.starts_with("img:"); })));
    // Newest-first walk of "outbox".
    auto outbox = rx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(outbox.has_value());
    auto newest = outbox->iter();
    ASSERT_TRUE(newest.has_value());
    auto expected = m.outbox.rbegin();
    // Removals leave gaps the walk must step over: ids run from 10000 down to 9991, then 9989,
    // 9988 and 9986, because 9990 and 9987 were removed.
    for (int n = 0; n < 100; ++n, ++expected) {
      auto e = newest->next_back();
      ASSERT_TRUE(e.has_value() && e->has_value());
      EXPECT_EQ(*(*e)->first.value(), expected->first);
    }
    // The id and the image are taken with no commit in between, so both describe the state `m`
    // holds.
    last = db.page_manager()->get_last_committed_transaction_id().value();
    crashed = MemoryStore::from_image(store.crash_image_dropping_unsynced());
  }
  {
    // Clean close, then reopen.
    Database db = open_db(store);
    expect_model(db, m);
    const std::uint64_t n = db.page_manager()->get_last_committed_transaction_id().value();
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(tx->id(), n + 3);
  }
  {
    // Unclean: the image taken while the database was still open.
    Database db = open_db(*crashed);
    expect_model(db, m);
    // Opening the unclean image moves the last committed id on by one. The first writer's id is
    // three past that, as after the clean close: (last + 1) + 3 = last + 4.
    EXPECT_EQ(db.page_manager()->get_last_committed_transaction_id().value(), last + 1);
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(tx->id(), last + 4);
  }
}

}  // namespace
}  // namespace zorv
