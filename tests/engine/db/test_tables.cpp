// Table handles: opening by name and type, the catalogue's checks and their error texts, and
// the lifetime rules of write-side handles.

#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

// Stores a definition directly, as a damaged or foreign file could hold it.
void plant_definition(const Database& db, std::string_view name, const StoredTableDefinition& def) {
  // The definition goes straight into the transaction's table catalogue, past the typed
  // open_table, so its width and alignment need not agree with the types it names. An ASSERT in
  // this void helper returns from the helper alone; the caller carries on after a failed one.
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  auto r = tx->state().tables->insert_definition(name, def);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::move(*tx).commit().has_value());
}

// All the tables are prepared first: two created through their types, three definitions planted by
// hand and one lost to an abort. The cases then open them and compare the whole error text.
TEST(TableErrors, TextsNameTheStoredDefinition) {
  MemoryStore store;
  Database db = open_db(store);
  put<StrType, U64Type>(db, "meta", "proximo_id", 1);
  put<U64Type, StrType>(db, "outbox", 1, "x");
  auto multimap = new_definition<StrType, StrType>(TableKind::Multimap);
  plant_definition(db, "multi", multimap);
  auto aligned = new_definition<StrType, StrType>(TableKind::Normal);
  // The type names still match here, so the type comparison passes and only the alignment is left
  // to differ; the same holds for the width set below.
  aligned.key_alignment = 2;
  plant_definition(db, "aligned", aligned);
  auto widened = new_definition<StrType, StrType>(TableKind::Normal);
  widened.fixed_value_width = 4;
  plant_definition(db, "widened", widened);

  // A table created in an aborted transaction is not there afterwards.
  {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument. The handle is a temporary and ends with this statement, before the abort.
    ASSERT_TRUE((tx->open_table<StrType, StrType>("cache").has_value()));
    ASSERT_TRUE(std::move(*tx).abort().has_value());
  }

  // The types of open_table are fixed at compile time, so a case carries a number and the loop
  // below picks the matching call.
  struct Case {
    std::string table;
    int types;  // 0: u64 -> &str, 1: &str -> &str, 2: &str -> u64
    std::string text;
  };
  const std::vector<Case> cases = {
      {"meta", 0, "meta is of type Table<&str, u64>"},
      {"outbox", 1, "outbox is of type Table<u64, &str>"},
      {"outbox", 2, "outbox is of type Table<u64, &str>"},
      {"cache", 1, "Table 'cache' does not exist"},
      {"multi", 1, "multi is a multimap table"},
      {"aligned", 1,
       "Current definition of &str does not match stored definition (width=None, alignment=2)"},
      {"widened", 1,
       "Current definition of &str does not match stored definition (width=Some(4), "
       "alignment=1)"},
  };
  auto rx = db.begin_read();
  ASSERT_TRUE(rx.has_value());
  for (const auto& c : cases) {
    std::optional<TableError> error;
    if (c.types == 0) {
      if (auto t = rx->open_table<U64Type, StrType>(c.table); !t) error = t.error();
    } else if (c.types == 1) {
      if (auto t = rx->open_table<StrType, StrType>(c.table); !t) error = t.error();
    } else {
      if (auto t = rx->open_table<StrType, U64Type>(c.table); !t) error = t.error();
    }
    ASSERT_TRUE(error.has_value()) << c.table;
    EXPECT_EQ(to_string(*error), c.text) << c.table;
  }
  // The write side checks the same way and leaves the transaction usable.
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  // A refused open must not leave the name marked as open: the open with the right types below
  // would otherwise fail as already opened.
  auto wrong = tx->open_table<U64Type, StrType>("meta");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(to_string(wrong.error()), "meta is of type Table<&str, u64>");
  EXPECT_TRUE((tx->open_table<StrType, U64Type>("meta").has_value()));
}

// A handle holds its table's name for as long as it lives within the transaction. The first block
// opens the name twice at once and meets the refusal; the second opens it after the first handle
// has ended.
TEST(TableHandles, SecondOpenNamesTheFirstAndReopenSeesItsWrites) {
  MemoryStore store;
  Database db = open_db(store);
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    // This must stay directly above the open_table call: the error text quotes the line of the
    // first open, so a line put between the two makes the expected number wrong.
    const int line = __LINE__ + 1;
    auto first = tx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->insert(7, "sete").has_value());
    auto second = tx->open_table<U64Type, StrType>("outbox");
    ASSERT_FALSE(second.has_value());
    const std::string text = to_string(second.error());
    EXPECT_EQ(text.rfind("Table 'outbox' already opened at: ", 0), 0u) << text;
    EXPECT_NE(text.find(fmt::format("test_tables.cpp:{}:", line)), std::string::npos) << text;
  }
  {
    // The first handle ended with its block, which frees the name. The pair for key 7 is not
    // committed yet and is seen because both handles belong to one transaction.
    auto again = tx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(again.has_value());
    auto v = again->get(7);
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(*(*v)->value(), "sete");
  }
  ASSERT_TRUE(std::move(*tx).commit().has_value());
  EXPECT_EQ(get_str(db, "outbox", 7), "sete");
}

TEST(TableHandles, RemovalIsCompleteWhenRemoveReturns) {
  MemoryStore store;
  Database db = open_db(store);
  auto tx = db.begin_write();
  ASSERT_TRUE(tx.has_value());
  {
    auto t = tx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(t.has_value());
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(t->insert(i, "valor").has_value());
    auto removed = t->remove(5);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    // The guard is still alive: the pair is gone all the same, and the bytes stay readable.
    auto gone = t->get(5);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(*(*removed)->value(), "valor");
    EXPECT_EQ(t->len(), 19u);
    // Removing an absent key is a success with an empty optional: the outer result tells of
    // errors, the inner one of whether the key was there.
    auto absent = t->remove(5);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
  }
  ASSERT_TRUE(std::move(*tx).commit().has_value());
  EXPECT_EQ(get_str(db, "outbox", 5), std::nullopt);
  EXPECT_EQ(get_str(db, "outbox", 6), "valor");
}

TEST(TableHandles, EmptyCommittedTableAndBackwardRangeYieldNothing) {
  MemoryStore store;
  Database db = open_db(store);
  {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((tx->open_table<StrType, StrType>("ids_locais").has_value()));
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  }
  for (std::uint64_t i = 1; i <= 5; ++i) put<U64Type, StrType>(db, "outbox", i, "v");
  auto rx = db.begin_read();
  ASSERT_TRUE(rx.has_value());
  auto empty = rx->open_table<StrType, StrType>("ids_locais");
  ASSERT_TRUE(empty.has_value());
  auto none = empty->get("x");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto it = empty->iter();
  ASSERT_TRUE(it.has_value());
  auto first = it->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());

  auto outbox = rx->open_table<U64Type, StrType>("outbox");
  ASSERT_TRUE(outbox.has_value());
  auto k4 = U64Type::to_bytes(4), k2 = U64Type::to_bytes(2);
  // Keys 2, 3 and 4 all exist, yet no key is both at least 4 and at most 2. Such a range is built
  // without an error and yields nothing, first from the front and then from the back.
  auto backward = outbox->range(RangeStart::included(k4), RangeEnd::included(k2));
  ASSERT_TRUE(backward.has_value());
  auto front = backward->next();
  ASSERT_TRUE(front.has_value());
  EXPECT_FALSE(front->has_value());
  auto back = backward->next_back();
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->has_value());
}

// A range over a write-side table stands on pages that a change of the table frees and hands
// out again: after any change it refuses its next step, from either end, with a clear error
// (it used to hand out removed keys and then report the healthy file as corrupted).
TEST(TableHandles, RangeRefusesToStepAfterItsTableChanged) {
  constexpr std::uint64_t KEYS = 600;  // several levels of pages of this transaction
  const std::string changed =
      "Invalid argument: Table 'outbox' changed while a range over it was open";
  struct Case {
    const char* name;
    std::function<void(Table<U64Type, StrType>&)> change;
  };
  const std::vector<Case> cases = {
      {"keys ahead removed, others inserted",
       [](Table<U64Type, StrType>& t) {
         // The range has passed keys 0 to 3 by the time this runs, so keys 10 to 599 lie ahead of
         // it. The 600 long values inserted next give the freed pages a chance to be used again
         // while the range is still open.
         for (std::uint64_t k = 10; k < KEYS; ++k) ASSERT_TRUE(t.remove(k).has_value());
         for (std::uint64_t k = 0; k < KEYS; ++k) {
           ASSERT_TRUE(t.insert(KEYS + k, std::string(300, 'n')).has_value());
         }
       }},
      {"one value replaced",
       [](Table<U64Type, StrType>& t) { ASSERT_TRUE(t.insert(300, "novo").has_value()); }},
      {"one value stored",
       [](Table<U64Type, StrType>& t) { ASSERT_TRUE(t.store(301, "novo").has_value()); }},
      {"one key removed", [](Table<U64Type, StrType>& t) { ASSERT_TRUE(t.remove(5).has_value()); }},
  };
  for (const Case& c : cases) {
    for (const bool reopened : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, reopened ? ", through a second handle" : ""));
      MemoryStore store;
      Database db = open_db(store);
      auto tx = db.begin_write();
      ASSERT_TRUE(tx.has_value());
      std::optional<Table<U64Type, StrType>> t(tx->open_table<U64Type, StrType>("outbox").value());
      for (std::uint64_t k = 0; k < KEYS; ++k) {
        ASSERT_TRUE(t->insert(k, std::string(300, 'v')).has_value());
      }
      auto other = tx->open_table<U64Type, StrType>("meta").value();
      ASSERT_TRUE(other.insert(1, "um").has_value());
      auto other_range = other.iter().value();
      auto range = t->iter().value();
      for (std::uint64_t k = 0; k < 3; ++k) {
        auto e = range.next();
        ASSERT_TRUE(e.has_value() && e->has_value());
        EXPECT_EQ((*e)->first.value(), k);
      }
      // Removing a key that is not there changes nothing.
      ASSERT_TRUE(t->remove(KEYS * 10).has_value());
      // Key 6000 was never inserted, so the range still steps and takes key 3, its fourth.
      ASSERT_TRUE(range.next().has_value());
      if (reopened) {
        // The reset must come first: emplace evaluates open_table before it destroys the old
        // handle, and a name held by a live handle is refused. The range was made by the handle
        // that ends here, so the change has to be noticed across handles.
        t.reset();
        t.emplace(tx->open_table<U64Type, StrType>("outbox").value());
      }
      c.change(*t);
      // An ASSERT inside the lambda leaves only the lambda, so a failed change is picked up here
      // before it can be mistaken for a wrong range error.
      if (::testing::Test::HasFatalFailure()) return;
      // The second round shows that the refusal lasts: a failed step neither ends the range
      // quietly nor lets the next step through.
      for (int step = 0; step < 2; ++step) {
        auto front = range.next();
        ASSERT_FALSE(front.has_value());
        EXPECT_EQ(to_string(front.error()), changed);
        auto back = range.next_back();
        ASSERT_FALSE(back.has_value());
        EXPECT_EQ(to_string(back.error()), changed);
      }
      // Ranges over other tables, and new ranges over this one, go on.
      auto o = other_range.next();
      ASSERT_TRUE(o.has_value() && o->has_value());
      auto fresh = t->iter().value();
      std::uint64_t count = 0;
      std::optional<std::uint64_t> last;
      while (true) {
        auto e = fresh.next();
        ASSERT_TRUE(e.has_value()) << to_string(e.error());
        if (!*e) break;
        const std::uint64_t key = *(*e)->first.value();
        // Strictly rising keys rule out a repeat, and the count against len rules out a gap. After
        // the first change, for example, both are 610: keys 0 to 9 and 600 to 1199.
        if (last) {
          ASSERT_LT(*last, key);
        }
        last = key;
        ++count;
      }
      EXPECT_EQ(count, t->len());
    }
  }
}

}  // namespace
}  // namespace zorv
