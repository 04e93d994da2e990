// The builders, lookups, ranges and checksums over the engine's own page manager.

#include <gtest/gtest.h>

#include "engine/tree_store/btree_iters.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/region.hpp"
#include "tests/engine/btree/page_source.hpp"

namespace zorv {
namespace {

constexpr std::uint32_t P = 4096;

// A freshly laid-out file in a memory store with the page manager over it.
SharedPageManager make_page_manager(test::MemoryStore& store) {
  // The layout, the cache and the index page count below all have to use the same page size.
  FileLayout layout = FileLayout::calculate(256 * P, 1024, P);
  auto cache = std::make_unique<CachedFile>(store.backend(), P, 1 << 28, 1 << 28);
  // The store must have its full length before the allocator state is written into it. EXPECT is
  // used because ASSERT cannot appear in a function that returns a value.
  EXPECT_TRUE(cache->set_len(layout.len()).has_value());
  RegionAllocators allocators = RegionAllocators::create(layout);
  std::uint64_t index_pages = (allocators.free_index.byte_len() + P - 1) / P;
  // Finds the smallest order whose block of 2^order pages holds the index: three pages need order
  // 2, which gives four.
  std::uint8_t order = 0;
  while ((1u << order) < index_pages) ++order;
  // Taking these pages before the manager exists keeps tree pages from being placed over the
  // index. Region 0 here matches the 0 in the header's page number.
  auto index = allocators.allocators[0].alloc(order);
  EXPECT_TRUE(index.has_value());
  FileHeader header =
      FileHeader::create(layout, PageNumber{0, *index, order}, FILE_FORMAT_VERSION2);
  // Written after the allocation, so the stored state already counts the index pages as used.
  EXPECT_TRUE(allocators.write_to_pages(header.region_tracker, layout, *cache).has_value());
  return PageManager::create(std::move(cache), header, std::move(allocators), false);
}

TEST(PageManagerTrees, BuildLookUpIterateAndVerify) {
  test::MemoryStore store;
  // The store is declared first and so outlives the manager that works over it.
  SharedPageManager mem = make_page_manager(store);
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> pairs;
  for (std::uint64_t k = 0; k < 2000; ++k)
    pairs.push_back({U64Type::to_bytes(k), StrType::to_bytes(fmt::format("operation {}", k))});
  auto root = test::build_tree_in<U64Type, StrType>(*mem, pairs);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(mem->uncommitted(root->root));

  auto tree = Btree<U64Type, StrType>::open(root, false, TransactionGuard::fake(), mem).value();
  EXPECT_EQ(tree.get(U64Type::to_bytes(1234)).value()->value().value(), "operation 1234");
  // A missing key is a successful, empty result, not an error.
  EXPECT_FALSE(tree.get(U64Type::to_bytes(2000)).value().has_value());
  EXPECT_EQ(tree.last().value()->first.value().value(), 1999u);
  EXPECT_TRUE(tree.verify_checksum().value());

  auto it = RangeIterator<U64Type, StrType>::create(root, RangeStart::unbounded(),
                                                    RangeEnd::excluded(U64Type::to_bytes(1500)),
                                                    mem, TransactionGuard::fake())
                .value();
  // Keys 0 to 1499 lie in the range. Taking 1499 from the back leaves 1499 entries for the front,
  // and a total of 1500 shows that none is yielded twice.
  EXPECT_EQ(it.next_back().value()->first.value().value(), 1499u);
  std::size_t count = 1;
  while (it.next().value()) ++count;
  EXPECT_EQ(count, 1500u);
}

}  // namespace
}  // namespace zorv
