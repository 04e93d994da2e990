#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "engine/tree_store/page_store/page_manager.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv {
namespace {

using test::MemoryStore;

constexpr std::uint32_t P = 4096;

// Copy-on-write use over many commits: each commit writes a few new pages and frees as many
// committed ones from two commits back. Freed pages must be reused, so the file stays small.
TEST(PageManagerReuse, ManyCommitsKeepTheFileNearItsLiveSize) {
  MemoryStore store;
  FileLayout layout = FileLayout::calculate(300 * P, 1 << 20, P);
  auto cache = std::make_unique<CachedFile>(store.backend(), P, 1 << 30, 1 << 30);
  ASSERT_TRUE(cache->set_len(layout.len()).has_value());
  RegionAllocators allocators = RegionAllocators::create(layout);
  auto index = allocators.allocators[0].alloc(0);
  FileHeader header = FileHeader::create(layout, PageNumber{0, *index, 0}, FILE_FORMAT_VERSION2);
  SharedPageManager pm =
      PageManager::create(std::move(cache), header, std::move(allocators), false);
  ASSERT_TRUE(pm->mark_recovery_required().has_value());

  std::mt19937 rng(42);
  std::deque<std::vector<PageNumber>> generations;
  PageTracker ignoring = PageTracker::ignoring();
  std::uint64_t largest = 0;
  for (std::uint64_t commit = 1; commit <= 3000; ++commit) {
    std::vector<PageNumber> written;
    for (int i = 0; i < 8; ++i) {
      std::uint64_t size = (rng() % 10 == 0) ? 2 * P : P;
      auto page = pm->allocate(size, true);
      ASSERT_TRUE(page.has_value());
      written.push_back(page->page_number());
    }
    generations.push_back(written);
    if (generations.size() > 40) {
      for (PageNumber page : generations.front()) ASSERT_TRUE(pm->free(page, ignoring).has_value());
      generations.pop_front();
    }
    ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, commit, false, false));
    largest = std::max<std::uint64_t>(largest, store.contents().size());
  }
  // About 40 x 8 live pages; the file never needs more than a few times that.
  EXPECT_LT(largest, 8u << 20) << largest;
}

}  // namespace
}  // namespace zorv
