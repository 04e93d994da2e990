/*
 * A successful put has committed before it returns, so a get_str that follows sees the value
 * through a fresh read transaction; failures go to the test framework, not to the caller.
 */
#pragma once

// Small helpers for the database tests: opening over the in-memory store with the store's
// settings, and reading or writing one value in its own transaction.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/db.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv::testing {

using zorv::test::MemoryStore;

// The callback does nothing; a test that must know whether a repair ran replaces it with its own.
inline DatabaseOptions store_options() {
  DatabaseOptions options;
  options.repair_callback = [](RepairSession&) {};
  return options;
}

inline Database open_db(const MemoryStore& store, DatabaseOptions options = store_options()) {
  auto db = Database::open(store.backend(), true, std::move(options));
  if (!db) ADD_FAILURE() << "open failed: " << to_string(db.error());
  return std::move(db.value());
}

template <class K, class V>
void put(const Database& db, std::string_view table, const typename K::value_type& key,
         const typename V::value_type& value) {
  auto tx = db.begin_write();
  // A failed ASSERT returns from put alone, so the calling test carries on.
  ASSERT_TRUE(tx.has_value());
  {
    // The block destroys the table handle before commit consumes the transaction.
    auto t = tx->template open_table<K, V>(table);
    ASSERT_TRUE(t.has_value()) << to_string(t.error());
    auto r = t->insert(key, value);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
  }
  auto c = std::move(*tx).commit();
  ASSERT_TRUE(c.has_value()) << to_string(c.error());
}

inline std::optional<std::string> get_str(const Database& db, std::string_view table,
                                          std::uint64_t key) {
  auto rx = db.begin_read();
  EXPECT_TRUE(rx.has_value());
  auto t = rx->open_table<U64Type, StrType>(table);
  // Any error opening the table gives nullopt without failing the test, just as an absent key does
  // below.
  if (!t) return std::nullopt;
  auto v = t->get(key);
  EXPECT_TRUE(v.has_value());
  if (!v || !*v) return std::nullopt;
  // Copied so that the result outlives the entry and the transaction.
  return std::string(*(*v)->value());
}

}  // namespace zorv::testing
