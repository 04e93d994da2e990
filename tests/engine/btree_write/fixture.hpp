#pragma once

// Shared pieces of the B-tree writing tests: a page source with exact page accounting, a checker
// that walks a whole tree, and builders of hand-made trees.
//
// `Pages` is the real page cache over an in-memory backend with a small allocator of its own in
// region 0. It knows every allocated page, which of them are uncommitted, reuses freed numbers
// (so a test sees a number handed out again), counts double frees instead of hiding them, and
// fails a chosen fetch, writable fetch or allocation on request.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/tree_store/btree.hpp"
#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/btree_mutable.hpp"
#include "engine/tree_store/btree_mutator.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/types.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv::test {

inline constexpr std::uint32_t PAGE = 4096;

class Pages {
 public:
  // `reuse_numbers` off: every allocation gets a number never used before, so a test can tell a
  // page that stayed from a new page.
  explicit Pages(bool reuse_numbers = true, std::uint32_t page_size = PAGE)
      : reuse_numbers_(reuse_numbers),
        page_size_(page_size),
        file_(std::make_unique<CachedFile>(store_.backend(), page_size, 64 << 20, 64 << 20)) {}

  std::uint32_t page_size() const { return page_size_; }

  std::expected<WritablePage, StorageError> allocate(std::uint64_t size, bool transactional) {
    if (fail_allocation_ && (*fail_allocation_)-- == 0) {
      fail_allocation_.reset();
      return std::unexpected(StorageError::previous_io());
    }
    std::uint8_t order = 0;
    while ((std::uint64_t(page_size_) << order) < size) ++order;
    PageNumber page;
    auto& reusable = free_numbers_[order];
    if (!reusable.empty()) {
      page = reusable.back();
      reusable.pop_back();
    } else {
      const std::uint64_t span = std::uint64_t(1) << order;
      next_ = (next_ + span - 1) / span * span;
      page = PageNumber{0, static_cast<std::uint32_t>(next_ >> order), order};
      next_ += span;
    }
    allocated_.insert(page);
    if (transactional) uncommitted_.insert(page);
    auto writable = file_->write(offset(page), length(page), true);
    if (!writable) return writable;
    writable->set_page_number(page);
    return writable;
  }

  std::expected<PageRef, StorageError> get_page(PageNumber page, bool known_clean = false) {
    ++fetches_;
    if (fail_fetch_ && (*fail_fetch_)-- == 0) {
      fail_fetch_.reset();
      return std::unexpected(StorageError::io(io_error_from_errno(5)));
    }
    if (!allocated_.contains(page)) {
      return std::unexpected(StorageError::corrupted(fmt::format("unknown page {}", page)));
    }
    return file_->read(offset(page), length(page), known_clean, page);
  }

  std::expected<WritablePage, StorageError> get_page_mut(PageNumber page) {
    if (fail_mut_ && (*fail_mut_)-- == 0) {
      fail_mut_.reset();
      return std::unexpected(StorageError::io(io_error_from_errno(5)));
    }
    if (!allocated_.contains(page)) {
      return std::unexpected(StorageError::corrupted(fmt::format("unknown page {}", page)));
    }
    ++writable_fetches_;
    auto writable = file_->write(offset(page), length(page), false);
    if (!writable) return writable;
    writable->set_page_number(page);
    return writable;
  }

  bool uncommitted(PageNumber page) const { return uncommitted_.contains(page); }

  std::expected<bool, StorageError> free_if_uncommitted(PageNumber page, PageTracker& tracker) {
    if (!uncommitted_.contains(page)) return false;
    uncommitted_.erase(page);
    tracker.record_free(page);
    release(page);
    return true;
  }

  // The commit: every page becomes committed and `freed` (the pages trees stopped using that a
  // reader of the old state could still see) is released, as the commit does once no reader
  // needs them.
  void commit(std::vector<PageNumber>& freed) {
    uncommitted_.clear();
    for (PageNumber page : freed) release(page);
    freed.clear();
    auto flushed = file_->flush_write_buffer();
    if (!flushed) internal_error("test flush failed");
  }

  // Writes the pending pages to the backend and empties the caches, so that the next fetches
  // read the backend.
  void evict_all() {
    if (!file_->flush_write_buffer()) internal_error("test flush failed");
    file_->clear_read_cache();
  }

  // The next `n` calls succeed, the one after fails.
  void fail_fetch_after(std::size_t n) { fail_fetch_ = n; }
  void fail_writable_fetch_after(std::size_t n) { fail_mut_ = n; }
  void fail_allocation_after(std::size_t n) { fail_allocation_ = n; }

  const std::set<PageNumber>& allocated() const { return allocated_; }
  const std::set<PageNumber>& uncommitted_pages() const { return uncommitted_; }
  std::size_t double_frees() const { return double_frees_; }
  std::size_t fetches() const { return fetches_; }
  std::size_t writable_fetches() const { return writable_fetches_; }
  MemoryStore& store() { return store_; }

 private:
  void release(PageNumber page) {
    if (!allocated_.erase(page)) {
      ++double_frees_;
      return;
    }
    // The page's cached and pending copies go with it; a later allocation starts afresh.
    (void)file_->cancel_pending_write(offset(page));
    file_->invalidate(offset(page), length(page));
    if (reuse_numbers_) free_numbers_[page.page_order].push_back(page);
  }
  std::uint64_t offset(PageNumber page) const {
    return page_size_ + (std::uint64_t(page.page_index) << page.page_order) * page_size_;
  }
  std::uint64_t length(PageNumber page) const {
    return std::uint64_t(page_size_) << page.page_order;
  }

  bool reuse_numbers_;
  std::uint32_t page_size_;
  MemoryStore store_;
  std::unique_ptr<CachedFile> file_;
  std::uint64_t next_ = 0;
  std::set<PageNumber> allocated_;
  std::set<PageNumber> uncommitted_;
  std::map<std::uint8_t, std::vector<PageNumber>> free_numbers_;
  std::optional<std::size_t> fail_fetch_, fail_mut_, fail_allocation_;
  std::size_t double_frees_ = 0;
  std::size_t fetches_ = 0;
  std::size_t writable_fetches_ = 0;
};

using SharedPages = std::shared_ptr<Pages>;

// One write transaction's worth of state over a page source: its freed-page list and tracker.
struct Txn {
  SharedPages pages;
  SharedFreedPages freed = make_shared_freed_pages();
  SharedPageTracker tracker = make_shared_page_tracker(PageTracker::tracking());

  template <class K, class V>
  MutableBtree<K, V, Pages> tree(std::optional<TreeRoot> root = std::nullopt) const {
    return MutableBtree<K, V, Pages>(root, pages, freed, tracker);
  }
};

inline std::string text(Bytes bytes) {
  return std::string(as_string_view(bytes));
}
inline Bytes bytes_of(const std::string& s) {
  return as_bytes(s);
}
inline std::string u64_key(std::uint64_t v) {
  std::string s(8, '\0');
  bytes::store_u64(reinterpret_cast<std::uint8_t*>(s.data()), v);
  return s;
}
inline std::uint64_t u64_of(const std::string& s) {
  return bytes::load_u64(reinterpret_cast<const std::uint8_t*>(s.data()));
}

// What a walk over a whole tree found.
struct TreeShape {
  std::vector<std::pair<std::string, std::string>> pairs;  // stored forms, in key order
  std::vector<PageNumber> pages;                           // every page reached, root first
  std::size_t height = 0;                                  // 1 for a lone leaf
  std::vector<std::string> root_keys;                      // separators of a root branch
  std::vector<PageNumber> root_children;
  bool root_is_leaf = false;
};

// Walks the tree and checks every page: formats, key order, separators bounding their
// subtrees, all leaves at one depth, and the stored length. With `pending_checksums`, a slot of
// an uncommitted child must hold PENDING_CHECKSUM and that of a committed child its real
// checksum. Failures are reported through gtest; the shape found is returned.
template <class K, class V>
TreeShape check_tree(Pages& pages, const std::optional<TreeRoot>& root,
                     bool pending_checksums = true) {
  TreeShape shape;
  if (!root) return shape;
  std::set<PageNumber> seen;
  std::optional<std::size_t> leaf_depth;

  auto checksum_of = [](Bytes page, Width kw, Width vw) -> std::optional<u128> {
    if (page[0] == LEAF) {
      auto total = LeafPageReader(page, kw, vw).total_length();
      if (!total) return std::nullopt;
      return xxh3_128(page.first(*total));
    }
    auto total = BranchPageReader(page, kw).total_length();
    if (!total) return std::nullopt;
    return xxh3_128(page.first(*total));
  };
  auto less = [](const std::string& a, const std::string& b) {
    auto order = K::compare(bytes_of(a), bytes_of(b));
    return order && *order == Ordering::Less;
  };

  struct Frame {
    PageNumber page;
    u128 checksum;
    std::optional<std::string> low;   // keys must be greater
    std::optional<std::string> high;  // keys must not be greater
    std::size_t depth;
  };
  std::vector<Frame> stack{{root->root, root->checksum, std::nullopt, std::nullopt, 1}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!seen.insert(f.page).second) {
      ADD_FAILURE() << "page " << to_string(f.page) << " reached twice";
      return shape;
    }
    shape.pages.push_back(f.page);
    auto page = pages.get_page(f.page, false);
    if (!page) {
      ADD_FAILURE() << "page " << to_string(f.page) << ": " << to_string(page.error());
      return shape;
    }
    const Bytes bytes = page->memory();
    if (pending_checksums) {
      if (pages.uncommitted(f.page)) {
        EXPECT_EQ(f.checksum, PENDING_CHECKSUM) << "slot of uncommitted " << to_string(f.page);
      } else {
        EXPECT_EQ(checksum_of(bytes, K::fixed_width, V::fixed_width), f.checksum)
            << "slot of committed " << to_string(f.page);
      }
    }
    auto in_bounds = [&](const std::string& key) {
      if (f.low && !less(*f.low, key)) return false;
      if (f.high && less(*f.high, key)) return false;
      return true;
    };
    if (bytes[0] == LEAF) {
      LeafPageReader reader(bytes, K::fixed_width, V::fixed_width);
      if (!reader.well_formed() || reader.num_pairs() == 0) {
        ADD_FAILURE() << "leaf " << to_string(f.page) << " malformed";
        return shape;
      }
      if (f.depth == 1) shape.root_is_leaf = true;
      if (!leaf_depth) leaf_depth = f.depth;
      EXPECT_EQ(*leaf_depth, f.depth) << "leaves at different depths";
      for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
        auto [k, v] = *reader.entry(i);
        std::string key = text(k);
        EXPECT_TRUE(in_bounds(key)) << "key out of its subtree's bounds in " << to_string(f.page);
        if (!shape.pairs.empty()) {
          EXPECT_TRUE(less(shape.pairs.back().first, key)) << "keys out of order";
        }
        shape.pairs.emplace_back(std::move(key), text(v));
      }
      continue;
    }
    if (bytes[0] != BRANCH) {
      ADD_FAILURE() << "page " << to_string(f.page) << " has type " << int(bytes[0]);
      return shape;
    }
    BranchPageReader reader(bytes, K::fixed_width);
    if (!reader.well_formed()) {
      ADD_FAILURE() << "branch " << to_string(f.page) << " malformed";
      return shape;
    }
    const std::size_t n = reader.num_keys();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(text(*reader.key(i)));
      EXPECT_TRUE(in_bounds(keys.back())) << "separator out of bounds";
      if (i > 0) {
        EXPECT_TRUE(less(keys[i - 1], keys[i])) << "separators out of order";
      }
    }
    if (f.depth == 1) {
      shape.root_keys = keys;
      for (std::size_t i = 0; i <= n; ++i) shape.root_children.push_back(*reader.child_page(i));
    }
    // Pushed last child first, so children are visited (and pairs collected) in key order.
    for (std::size_t i = n + 1; i-- > 0;) {
      Frame child{*reader.child_page(i), *reader.child_checksum(i),
                  i == 0 ? f.low : std::optional<std::string>(keys[i - 1]),
                  i == n ? f.high : std::optional<std::string>(keys[i]), f.depth + 1};
      stack.push_back(child);
    }
  }
  shape.height = leaf_depth.value_or(0);
  EXPECT_EQ(root->length, shape.pairs.size()) << "stored length differs from the pairs";
  return shape;
}

// ---- Hand-made trees --------------------------------------------------------------------------

// Writes a leaf of the given stored pairs as a page of the running transaction.
template <class K, class V>
PageNumber make_leaf(Txn& txn, const std::vector<std::pair<std::string, std::string>>& pairs) {
  LeafPageBuilder<Pages> builder(*txn.pages, txn.tracker, pairs.size(), K::fixed_width,
                                 V::fixed_width);
  for (const auto& [k, v] : pairs) builder.push(bytes_of(k), bytes_of(v));
  auto page = std::move(builder).build();
  if (!page) internal_error("test leaf build failed");
  return page->page_number();
}

template <class K>
PageNumber make_branch(Txn& txn, const std::vector<BranchChild>& children,
                       const std::vector<std::string>& keys) {
  BranchPageBuilder<Pages> builder(*txn.pages, txn.tracker, children.size(), K::fixed_width);
  for (std::size_t i = 0; i < children.size(); ++i) {
    builder.push_child(children[i].page, children[i].checksum);
    if (i < keys.size()) builder.push_key(bytes_of(keys[i]));
  }
  auto page = std::move(builder).build();
  if (!page) internal_error("test branch build failed");
  return page->page_number();
}

// A deterministic printable value of `length` bytes.
inline std::string filler(std::size_t length, char seed) {
  std::string s(length, 'a');
  for (std::size_t i = 0; i < length; ++i) s[i] = char('a' + (i * 7 + std::size_t(seed)) % 26);
  return s;
}

}  // namespace zorv::test

namespace zorv::test {

// Ends the running transaction: checksums finalised, pages committed, freed list released; the
// next transaction starts with a fresh freed list and tracker.
template <class K, class V>
void commit_tree(Txn& txn, std::optional<TreeRoot>& root) {
  if (root && txn.pages->uncommitted(root->root)) {
    auto sum = finalize_dirty_checksums(*txn.pages, root->root, K::fixed_width, V::fixed_width);
    if (!sum) internal_error("test finalize failed");
    root->checksum = *sum;
  }
  txn.pages->commit(txn.freed->pages);
  txn = Txn{txn.pages};
}

}  // namespace zorv::test
