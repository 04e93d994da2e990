// Replacing a long value: a store that does not want the old value reads the old leaf only up
// to its key, while readers of the last commit, the file after a reopen and `insert`'s handed
// back value stay as they were.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/engine/db/db_fixture.hpp"
#include "tests/support/forwarding_backend.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

constexpr std::uint64_t MIB = 1 << 20;

// Counts the bytes read through it.
class CountingBackend final : public test::ForwardingBackend {
 public:
  CountingBackend(std::unique_ptr<Backend> inner, std::shared_ptr<std::atomic<std::uint64_t>> read)
      : ForwardingBackend(std::move(inner)), read_(std::move(read)) {}
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::uint64_t len) const override {
    *read_ += len;
    return ForwardingBackend::read(offset, len);
  }
  std::expected<void, IoError> read_into(std::uint64_t offset,
                                         std::span<std::uint8_t> out) const override {
    *read_ += out.size();
    return ForwardingBackend::read_into(offset, out);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> read_;
};

std::optional<std::string> get_text(const Database& db, const std::string& key) {
  auto rx = db.begin_read();
  EXPECT_TRUE(rx.has_value());
  auto t = rx->open_table<StrType, StrType>("cache");
  if (!t) return std::nullopt;
  auto v = t->get(key);
  EXPECT_TRUE(v.has_value());
  if (!v || !*v) return std::nullopt;
  return std::string(*(*v)->value());
}

// Stores every pair in one transaction; whether each key had a value before.
std::vector<bool> store_all(const Database& db,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<bool> replaced;
  auto tx = db.begin_write();
  EXPECT_TRUE(tx.has_value());
  {
    auto t = tx->open_table<StrType, StrType>("cache");
    EXPECT_TRUE(t.has_value());
    for (const auto& [k, v] : pairs) {
      auto r = t->store(k, v);
      EXPECT_TRUE(r.has_value()) << to_string(r.error());
      replaced.push_back(r && *r);
    }
  }
  auto c = std::move(*tx).commit();
  EXPECT_TRUE(c.has_value()) << to_string(c.error());
  return replaced;
}

TEST(ReplaceReads, StoringOverALongValueReadsNoneOfIt) {
  struct Case {
    const char* name;
    std::size_t short_keys;  // other keys beside the long value, so that it sits under a branch
  };
  for (const Case& c : {Case{"alone in its table", 0}, Case{"under a branch", 300}}) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto open_counted = [&] {
      auto db = Database::open(std::make_unique<CountingBackend>(store.backend(), read), true,
                               store_options());
      EXPECT_TRUE(db.has_value());
      return std::move(*db);
    };
    const std::string first(4 * MIB, 'a'), second(3 * MIB, 'b');
    {
      Database db = open_counted();
      std::vector<std::pair<std::string, std::string>> pairs{{"long", first}};
      for (std::size_t i = 0; i < c.short_keys; ++i)
        pairs.emplace_back("k" + std::to_string(i), std::string(100, 'x'));
      EXPECT_EQ(store_all(db, pairs), std::vector<bool>(pairs.size(), false));
    }
    // Reopened, so no cache holds the long value's page.
    Database db = open_counted();
    // A reader of the last commit, open across the replacement.
    auto before = db.begin_read();
    ASSERT_TRUE(before.has_value());

    const std::uint64_t read_before = *read;
    EXPECT_EQ(store_all(db, {{"long", second}}), std::vector<bool>{true});
    // The old value's page alone is 8 MiB; the commit's own pages are far less.
    EXPECT_LT(*read - read_before, first.size() / 2);

    auto old_table = before->open_table<StrType, StrType>("cache");
    ASSERT_TRUE(old_table.has_value());
    auto old_value = old_table->get("long");
    ASSERT_TRUE(old_value.has_value() && old_value->has_value());
    EXPECT_TRUE(*(*old_value)->value() == first);
    EXPECT_TRUE(get_text(db, "long") == second);
    {
      auto rx = db.begin_read();
      ASSERT_TRUE(rx.has_value());
      auto t = rx->open_table<StrType, StrType>("cache");
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->len(), 1 + c.short_keys);
    }
  }
  // What was committed is what a reopened file holds.
  {
    MemoryStore store;
    {
      Database db = open_db(store);
      store_all(db, {{"long", std::string(4 * MIB, 'a')}});
    }
    {
      Database db = open_db(store);
      store_all(db, {{"long", std::string(3 * MIB, 'b')}});
    }
    Database db = open_db(store);
    EXPECT_TRUE(get_text(db, "long") == std::string(3 * MIB, 'b'));
  }
}

TEST(ReplaceReads, InsertStillHandsBackTheLongValueItReplaces) {
  MemoryStore store;
  const std::string first(2 * MIB, 'a'), second(2 * MIB, 'b');
  {
    Database db = open_db(store);
    EXPECT_EQ(store_all(db, {{"long", first}}), std::vector<bool>{false});
  }
  {
    Database db = open_db(store);
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<StrType, StrType>("cache");
      ASSERT_TRUE(t.has_value());
      auto previous = t->insert("long", second);
      ASSERT_TRUE(previous.has_value() && previous->has_value());
      EXPECT_TRUE(*(*previous)->value() == first);
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }
  Database db = open_db(store);
  EXPECT_TRUE(get_text(db, "long") == second);
}

}  // namespace
}  // namespace zorv
