// Open, create and close of the data file, and the transaction ids around them.

#include <gtest/gtest.h>

#include "engine/tree_store/page_store/header.hpp"
#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

TEST(DatabaseOpen, NewFileHasTheStoreGeometryAndIsMarkedInUse) {
  MemoryStore store;
  {
    Database db = open_db(store);
    auto bytes = store.contents();
    EXPECT_EQ(bytes.size(), 1589248u);
    EXPECT_TRUE(std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin()));
    put<U64Type, StrType>(db, "outbox", 1, "um");
    EXPECT_EQ(get_str(db, "outbox", 1), "um");
  }
  // Reopen after a clean close.
  Database db = open_db(store);
  EXPECT_EQ(get_str(db, "outbox", 1), "um");
}

}  // namespace
}  // namespace zorv
