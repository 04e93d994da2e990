// Text that is not UTF-8, handed to the engine as a table name, key, value or range bound: every
// write refuses it before it touches a page, with a caller's error that does not claim the file
// is damaged; lookups find nothing; the transaction and the tables stay usable, also after a
// reopen.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/db.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv {
namespace {

using test::MemoryStore;

DatabaseOptions options() {
  DatabaseOptions o;
  o.repair_callback = [](RepairSession&) {};
  return o;
}

struct BadText {
  const char* what;
  std::string text;
};

// Each std::string is built from a literal and would stop at a zero byte, so a new entry with one
// needs an explicit length. A hex escape also takes in the hex digits that follow it; "a\x80z"
// works because z is not one.
const std::vector<BadText> BAD_TEXTS = {
    {"lone continuation byte", "a\x80z"},         {"overlong form", "\xC0\xAF"},
    {"overlong three-byte form", "\xE0\x80\xAF"}, {"surrogate", "x\xED\xA0\x80"},
    {"truncated sequence", "\xE2\x82"},           {"0xFF", "\xFF"},
};

// Copies the pairs of "cache" out through a read transaction of its own. The checks are EXPECTs
// because an ASSERT cannot stand in a function that returns a value, hence the explicit return and
// break after a failure. The map drops a repeated key, so a duplicate would not show in the
// result.
std::map<std::string, std::string> read_all(const Database& db) {
  std::map<std::string, std::string> out;
  auto rx = db.begin_read();
  EXPECT_TRUE(rx.has_value());
  auto t = rx->open_table<StrType, StrType>("cache");
  EXPECT_TRUE(t.has_value()) << (t ? "" : to_string(t.error()));
  if (!t) return out;
  auto it = t->iter();
  EXPECT_TRUE(it.has_value());
  // The condition tests the result of iter, which does not change in the loop; the end comes from
  // the break, at the first error or at the empty optional.
  while (it) {
    auto e = it->next();
    EXPECT_TRUE(e.has_value()) << (e ? "" : to_string(e.error()));
    if (!e || !*e) break;
    out.emplace(std::string(*(*e)->first.value()), std::string(*(*e)->second.value()));
  }
  return out;
}

void expect_refused(const StorageError& e, std::string_view text) {
  EXPECT_TRUE(e.is<StorageError::InvalidArgument>()) << debug_string(e);
  EXPECT_EQ(to_string(e), text);
}

TEST(InvalidText, EveryWritePathRefusesItAndTheTablesStayUsable) {
  for (const auto& bad : BAD_TEXTS) {
    SCOPED_TRACE(bad.what);
    MemoryStore store;
    {
      // The enclosing block is there to end this database, and so close the file, before the
      // second open on the same store.
      auto db = Database::open(store.backend(), true, options());
      ASSERT_TRUE(db.has_value());
      {
        auto tx = db->begin_write();
        ASSERT_TRUE(tx.has_value());
        {
          auto cache = tx->open_table<StrType, StrType>("cache");
          ASSERT_TRUE(cache.has_value());
          // This pair is committed before the bad text is tried, so that the refused insert under
          // "a" below meets an existing key whose "1" must outlast it.
          ASSERT_TRUE(cache->insert("a", "1").has_value());
        }
        ASSERT_TRUE(std::move(*tx).commit().has_value());
      }

      auto tx = db->begin_write();
      ASSERT_TRUE(tx.has_value());
      {
        auto named = tx->open_table<StrType, StrType>(bad.text);
        ASSERT_FALSE(named.has_value());
        ASSERT_TRUE(named.error().is<TableError::Storage>());
        // Opening a table fails with a TableError, which here wraps the storage error; it is
        // unwrapped so that one helper can check the errors of opens, inserts, removals and
        // ranges.
        expect_refused(named.error().get_if<TableError::Storage>()->error,
                       "Invalid argument: table name is not valid UTF-8");

        auto cache = tx->open_table<StrType, StrType>("cache");
        ASSERT_TRUE(cache.has_value());
        // The three tables cover text on both sides, as a value alone and as a key alone.
        auto outbox = tx->open_table<U64Type, StrType>("outbox");
        ASSERT_TRUE(outbox.has_value());
        auto meta = tx->open_table<StrType, U64Type>("meta");
        ASSERT_TRUE(meta.has_value());

        auto r1 = cache->insert(bad.text, "v");
        ASSERT_FALSE(r1.has_value());
        expect_refused(r1.error(), "Invalid argument: key is not valid UTF-8");
        auto r2 = cache->insert("a", bad.text);
        ASSERT_FALSE(r2.has_value());
        expect_refused(r2.error(), "Invalid argument: value is not valid UTF-8");
        auto r3 = outbox->insert(7, bad.text);
        ASSERT_FALSE(r3.has_value());
        expect_refused(r3.error(), "Invalid argument: value is not valid UTF-8");
        auto r4 = meta->insert(bad.text, 1);
        ASSERT_FALSE(r4.has_value());
        expect_refused(r4.error(), "Invalid argument: key is not valid UTF-8");
        // remove counts as a write and refuses the key, while the get below answers the same key
        // with nothing found.
        auto r5 = cache->remove(bad.text);
        ASSERT_FALSE(r5.has_value());
        expect_refused(r5.error(), "Invalid argument: key is not valid UTF-8");

        // A lookup finds nothing; a range bound is the caller's mistake.
        auto found = cache->get(bad.text);
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->has_value());
        const auto bound = as_bytes(bad.text);
        auto range = cache->range(RangeStart::included(bound), RangeEnd::unbounded());
        ASSERT_FALSE(range.has_value());
        expect_refused(range.error(), "Invalid argument: Invalid range bound key");
        // Also on a table with no pairs yet.
        auto empty_range = meta->range(RangeStart::unbounded(), RangeEnd::excluded(bound));
        ASSERT_FALSE(empty_range.has_value());

        // Nothing was written and the handles still work.
        EXPECT_EQ(cache->len(), 1u);
        EXPECT_EQ(outbox->len(), 0u);
        ASSERT_TRUE(cache->insert("b", "2").has_value());
        // Key 7 is the one refused above with a bad value, so it must still be free to take a good
        // one.
        ASSERT_TRUE(outbox->insert(7, "sete").has_value());
      }
      ASSERT_TRUE(std::move(*tx).commit().has_value());

      auto rx = db->begin_read();
      ASSERT_TRUE(rx.has_value());
      auto cache = rx->open_table<StrType, StrType>("cache");
      ASSERT_TRUE(cache.has_value());
      auto found = cache->get(bad.text);
      ASSERT_TRUE(found.has_value());
      EXPECT_FALSE(found->has_value());
      auto range = cache->range(RangeStart::unbounded(), RangeEnd::included(as_bytes(bad.text)));
      ASSERT_FALSE(range.has_value());
      expect_refused(range.error(), "Invalid argument: Invalid range bound key");
      // The read side looks the name up and reports it as absent. The write side refused it for
      // its encoding, since an open there would create the table.
      auto missing = rx->open_table<StrType, StrType>(bad.text);
      ASSERT_FALSE(missing.has_value());
      EXPECT_TRUE(missing.error().is<TableError::TableDoesNotExist>());
      // "a" still holds "1", so the refused replacement left the old value in place, and "b" shows
      // that the later insert was committed.
      EXPECT_EQ(read_all(*db), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    }
    // After a clean close and a reopen, the file reads and takes writes as before.
    auto db = Database::open(store.backend(), true, options());
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(read_all(*db), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    auto tx = db->begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto cache = tx->open_table<StrType, StrType>("cache");
      ASSERT_TRUE(cache.has_value());
      ASSERT_TRUE(cache->insert("c", "3").has_value());
      ASSERT_TRUE(cache->remove("a").has_value());
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
    EXPECT_EQ(read_all(*db), (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));
  }
}

}  // namespace
}  // namespace zorv
