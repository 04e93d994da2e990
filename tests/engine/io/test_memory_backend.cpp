#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/memory_backend.hpp"

namespace zorv::test {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t b) {
  return std::vector<std::uint8_t>(n, b);
}

TEST(MemoryBackend, CrashImagesReplayAChosenPartOfTheUnsyncedWork) {
  MemoryStore store;
  auto backend = store.backend();
  ASSERT_TRUE(backend->write(0, bytes(1024, 1)).has_value());
  ASSERT_TRUE(backend->sync_data(false).has_value());
  ASSERT_TRUE(backend->write(0, bytes(1024, 2)).has_value());    // op 0
  ASSERT_TRUE(backend->set_len(2048).has_value());               // op 1
  ASSERT_TRUE(backend->write(1536, bytes(512, 3)).has_value());  // op 2
  ASSERT_EQ(store.pending().size(), 3u);
  EXPECT_EQ(store.sync_count(), 1u);
  EXPECT_EQ(store.write_count(), 3u);

  EXPECT_EQ(store.crash_image_dropping_unsynced(), bytes(1024, 1));

  // Built at its full size: growing it step by step trips a false array-bounds warning of
  // GCC 12 at -O3.
  std::vector<std::uint8_t> only_last(2048, 0);
  std::fill(only_last.begin(), only_last.begin() + 1024, 1);
  std::fill(only_last.begin() + 1536, only_last.end(), 3);
  EXPECT_EQ(store.crash_image_keeping({2}), only_last);

  // The first write torn after one sector; everything after it lost.
  std::vector<std::uint8_t> torn = bytes(512, 2);
  auto rest = bytes(512, 1);
  torn.insert(torn.end(), rest.begin(), rest.end());
  EXPECT_EQ(store.crash_image_torn(0, 1), torn);

  // A seed always picks the same subset.
  EXPECT_EQ(store.crash_image_random(7), store.crash_image_random(7));

  // The current contents are what reads see; a new store starts from an image.
  EXPECT_EQ(backend->len().value(), 2048u);
  MemoryStore reopened = MemoryStore::from_image(store.crash_image_keeping({0}));
  EXPECT_EQ(reopened.backend()->read(0, 1024).value(), bytes(1024, 2));
}

TEST(MemoryBackend, InjectedFailuresFireOnceAtTheChosenCall) {
  MemoryStore store;
  auto backend = store.backend();
  store.fail_write(2);
  store.fail_next_sync();
  store.fail_next_set_len();
  EXPECT_TRUE(backend->write(0, bytes(8, 1)).has_value());
  EXPECT_FALSE(backend->write(8, bytes(8, 2)).has_value());
  EXPECT_TRUE(backend->write(8, bytes(8, 3)).has_value());
  EXPECT_EQ(store.write_count(), 3u);
  EXPECT_FALSE(backend->sync_data(true).has_value());
  EXPECT_TRUE(backend->sync_data(true).has_value());
  EXPECT_FALSE(backend->set_len(100).has_value());
  EXPECT_EQ(backend->len().value(), 16u);
  store.fail_next_read();
  EXPECT_FALSE(backend->read(0, 8).has_value());
  EXPECT_EQ(backend->read(8, 8).value(), bytes(8, 3));
  EXPECT_FALSE(backend->read(10, 8).has_value());  // past the end
}

}  // namespace
}  // namespace zorv::test
