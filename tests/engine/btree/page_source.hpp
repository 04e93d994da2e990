/*
 * Supplies the storage side of the B-tree tests and bulk-loads trees on top of it. The page source
 * hands out numbered pages through its allocator, and the same numbers later select byte ranges in
 * the cache for reads and in-place edits. The bulk loader allocates leaves first, then each branch
 * level above them, with placeholder checksums that a finalising pass replaces from the bottom up.
 * That pass has to run before `commit`, because it hashes only pages still in the uncommitted set.
 */
#pragma once

// A small page source for B-tree tests: the real page cache over an in-memory backend, with a
// bump allocator in region 0, an uncommitted set that `commit` empties, and failure injection on
// page fetches. It offers the calls the B-tree code makes of the page manager.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv::test {

// The uncommitted set is a subset of the allocated map: `allocate` may add a page to both,
// `free_if_uncommitted` removes it from both, and `commit` empties only the former.
class TestPages {
 public:
  explicit TestPages(std::uint32_t page_size = 4096)
      : page_size_(page_size),
        file_(std::make_unique<CachedFile>(store_.backend(), page_size, 64 << 20, 64 << 20)) {}

  std::uint32_t page_size() const { return page_size_; }

  // Picks the smallest order whose page holds `size` bytes, so with 256-byte base pages a request
  // for 268 gets order 1, or 512 bytes. A page allocated with `transactional` false counts as
  // committed from the start.
  std::expected<WritablePage, StorageError> allocate(std::uint64_t size, bool transactional) {
    std::uint8_t order = 0;
    while ((std::uint64_t(page_size_) << order) < size) ++order;
    const std::uint64_t span = std::uint64_t(1) << order;
    // The post-decrement tests the old count: after `fail_allocation_after(1)` the first call sees
    // 1 and passes, the second sees 0 and fails. The reset makes the failure happen once, and it
    // comes before any allocator state changes.
    if (fail_allocations_after_ && (*fail_allocations_after_)-- == 0) {
      fail_allocations_after_.reset();
      return std::unexpected(StorageError::previous_io());
    }
    // Rounds up to a multiple of the span so that the position divides evenly into a page index.
    // With one base page used, an order 1 request skips to base page 2, gets index 1 and leaves
    // the next position at 4.
    next_data_page_ = (next_data_page_ + span - 1) / span * span;
    PageNumber page{0, static_cast<std::uint32_t>(next_data_page_ >> order), order};
    next_data_page_ += span;
    allocated_.emplace(page, true);
    if (transactional) uncommitted_.insert(page);
    auto writable = file_->write(offset(page), length(page), true);
    if (!writable) return writable;
    writable->set_page_number(page);
    return writable;
  }

  std::expected<PageRef, StorageError> get_page(PageNumber page, bool known_clean = false) {
    // Counted before the failure and lookup checks, so fetches that return an error are included
    // in `fetches()`.
    ++fetches_;
    if (fail_fetches_after_ && (*fail_fetches_after_)-- == 0) {
      fail_fetches_after_.reset();
      return std::unexpected(StorageError::previous_io());
    }
    // A freed page is no longer in the map, so a stale page number gives an error here instead of
    // old bytes.
    if (!allocated_.contains(page)) {
      return std::unexpected(StorageError::corrupted(fmt::format("unknown page {}", page)));
    }
    return file_->read(offset(page), length(page), known_clean, page);
  }

  // Neither counted as a fetch nor subject to injected failures, so tests can edit pages without
  // disturbing either.
  std::expected<WritablePage, StorageError> get_page_mut(PageNumber page) {
    if (!allocated_.contains(page)) {
      return std::unexpected(StorageError::corrupted(fmt::format("unknown page {}", page)));
    }
    auto writable = file_->write(offset(page), length(page), false);
    if (!writable) return writable;
    writable->set_page_number(page);
    return writable;
  }

  bool uncommitted(PageNumber page) const { return uncommitted_.contains(page); }

  // Returns false and changes nothing for a committed page. A freed number is not handed out
  // again, since the allocation position only moves forward.
  std::expected<bool, StorageError> free_if_uncommitted(PageNumber page, PageTracker& tracker) {
    if (!uncommitted_.contains(page)) return false;
    uncommitted_.erase(page);
    allocated_.erase(page);
    tracker.record_free(page);
    freed_.push_back(page);
    return true;
  }

  // Every page allocated so far becomes committed; pending writes reach the backend.
  void commit() {
    uncommitted_.clear();
    auto flushed = file_->flush_write_buffer();
    if (!flushed) internal_error("test flush failed");
  }

  // The next `n` fetches succeed, the one after fails with PreviousIo.
  void fail_fetch_after(std::size_t n) { fail_fetches_after_ = n; }
  void fail_allocation_after(std::size_t n) { fail_allocations_after_ = n; }
  std::size_t fetches() const { return fetches_; }
  const std::vector<PageNumber>& freed() const { return freed_; }
  std::size_t num_allocated() const { return allocated_.size(); }
  std::vector<PageNumber> all_pages() const {
    std::vector<PageNumber> out;
    for (const auto& [page, _] : allocated_) out.push_back(page);
    // Hash map order is unspecified; sorting gives callers a stable list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::uint64_t offset(PageNumber page) const {
    // The first base page of the store is left out of the numbering. With 4096-byte pages, index 1
    // of order 1 starts at 4096 + 2 * 4096 = 12288.
    return page_size_ + (std::uint64_t(page.page_index) << page.page_order) * page_size_;
  }
  std::uint64_t length(PageNumber page) const {
    return std::uint64_t(page_size_) << page.page_order;
  }

 private:
  std::uint32_t page_size_;
  // Declared before the cache, which is constructed from its backend, and therefore also destroyed
  // after it.
  MemoryStore store_;
  std::unique_ptr<CachedFile> file_;
  std::uint64_t next_data_page_ = 0;
  std::unordered_map<PageNumber, bool> allocated_;
  std::unordered_set<PageNumber> uncommitted_;
  std::vector<PageNumber> freed_;
  std::optional<std::size_t> fail_fetches_after_;
  std::optional<std::size_t> fail_allocations_after_;
  std::size_t fetches_ = 0;
};

}  // namespace zorv::test

#include "engine/tree_store/btree.hpp"

namespace zorv::test {

// Bulk-loads a tree from pairs sorted by key with the page builders: leaves filled until the
// next pair would overflow a page, then branch levels the same way; checksums are finalised.
// Returns no root for no pairs.
template <typename K, typename V, typename Mem>
std::optional<TreeRoot> build_tree_in(
    Mem& pages,
    const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& pairs) {
  if (pairs.empty()) return std::nullopt;
  auto tracker = make_shared_page_tracker(PageTracker::ignoring());
  struct Node {
    PageNumber page;
    Bytes last_key;
  };
  std::vector<Node> level;
  for (std::size_t i = 0; i < pairs.size();) {
    LeafPageBuilder<Mem> builder(pages, tracker, 8, K::fixed_width, V::fixed_width);
    std::uint64_t key_bytes = 0, value_bytes = 0;
    std::size_t j = i;
    while (j < pairs.size()) {
      std::uint64_t k = key_bytes + pairs[j].first.size(), v = value_bytes + pairs[j].second.size();
      // The first pair is accepted whatever its size, so the loop always advances and an oversized
      // pair gets a leaf of its own with a higher page order.
      if (j > i &&
          leaf_required_bytes(j - i + 1, k, v, K::fixed_width, V::fixed_width) > pages.page_size())
        break;
      builder.push(pairs[j].first, pairs[j].second);
      key_bytes = k;
      value_bytes = v;
      ++j;
    }
    auto page = std::move(builder).build();
    if (!page) internal_error("test build failed");
    level.push_back({page->page_number(), pairs[j - 1].first});
    i = j;
  }
  while (level.size() > 1) {
    std::size_t max_key = 0;
    for (const auto& n : level) max_key = std::max(max_key, n.last_key.size());
    // Cost of one key and its child entry, taken at the longest key of the level; variable-width
    // keys need 4 more bytes for an end offset.
    const std::size_t per_key = (K::fixed_width ? 24 : 28) + max_key;
    // A branch has one more child than keys. For u64 keys and 512-byte pages, 480 / 32 + 1 gives
    // 16 children. The minimum of 2 makes each level shorter than the one below, so the outer loop
    // ends even with huge keys.
    const std::size_t fanout = std::max<std::size_t>(2, (pages.page_size() - 32) / per_key + 1);
    const std::size_t groups = (level.size() + fanout - 1) / fanout;
    std::vector<Node> up;
    std::size_t j = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      // Spreads the remainder over the first groups: 17 children at fanout 16 become groups of 9
      // and 8.
      const std::size_t size = level.size() / groups + (g < level.size() % groups ? 1 : 0);
      BranchPageBuilder<Mem> builder(pages, tracker, size, K::fixed_width);
      for (std::size_t c = j; c < j + size; ++c) {
        builder.push_child(level[c].page, PENDING_CHECKSUM);
        // The last child's key is not stored here. It travels up as the group's `last_key` and
        // separates this branch from its right neighbour one level higher.
        if (c + 1 < j + size) builder.push_key(level[c].last_key);
      }
      auto page = std::move(builder).build();
      if (!page) internal_error("test branch build failed");
      up.push_back({page->page_number(), level[j + size - 1].last_key});
      j += size;
    }
    level = std::move(up);
  }
  auto checksum = finalize_dirty_checksums(pages, level[0].page, K::fixed_width, V::fixed_width);
  if (!checksum) internal_error("test finalize failed");
  return TreeRoot{level[0].page, *checksum, pairs.size()};
}

// The same, then every page is committed.
template <typename K, typename V>
std::optional<TreeRoot> build_tree(
    TestPages& pages,
    const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& pairs) {
  auto root = build_tree_in<K, V>(pages, pairs);
  pages.commit();
  return root;
}

}  // namespace zorv::test
