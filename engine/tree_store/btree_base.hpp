#pragma once

// B-tree page formats: leaf and branch pages, their readers, builders and in-place editors.
//
// Leaf page (n = num_pairs; widths from the key and value types):
//   0: type 1 | 1: reserved | 2-3: n (u16)
//   4: key-end array, u32 per pair (variable-width keys only)
//   then: value-end array, u32 per pair (variable-width values only)
//   then: the keys back to back, then the values back to back; all offsets absolute.
// Branch page (n = num_keys, n + 1 children):
//   0: type 2 | 1: reserved | 2-3: n (u16) | 4-7: reserved
//   8: n + 1 child checksums (u128, low half first)
//   24 + 16n: n + 1 child page numbers (packed u64)
//   32 + 24n: key-end array, u32 per key (variable-width keys only)
//   then: the keys back to back.
//
// Readers borrow page bytes and never read outside them: every offset read from a page is
// checked, and an operation that would need a byte outside the page answers nullopt. A page that
// a lookup or range finds damaged is reported by that caller as StorageError::Corrupted.
// Builders and editors write pages of the running write transaction only; misuse by a caller is
// a broken invariant (engine_assert).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/base.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"
#include "engine/types.hpp"

namespace zorv {

inline constexpr std::uint8_t LEAF = 1;
inline constexpr std::uint8_t BRANCH = 2;

// Checksum a page written by the running transaction carries in its parent (or its TreeRoot)
// until the commit computes the real one.
inline constexpr u128 PENDING_CHECKSUM = 999;

using Width = std::optional<std::size_t>;

// Deepest tree the readers follow. A real tree of 4 KiB pages holding 2^64 entries stays far
// below it; a deeper walk means a damaged page points back up the tree.
inline constexpr std::size_t MAX_TREE_DEPTH = 64;

namespace detail {
// Bytes per pair in an offset array: none for a fixed width.
inline std::size_t pk_of(Width w) {
  return w ? 0 : 4;
}

// Checked slice of [start, end) of the page.
inline std::optional<Bytes> slice(Bytes page, std::size_t start, std::size_t end) {
  if (start > end || end > page.size()) return std::nullopt;
  return page.subspan(start, end - start);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Leaf pages

struct LeafEntryRanges {
  std::size_t key_start = 0;
  std::size_t key_end = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};

// Result of a key search in one page.
struct SearchResult {
  std::size_t index = 0;
  bool found = false;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

class LeafPageReader {
 public:
  // Reads num_pairs from bytes 2-3; the page must be at least 4 bytes. Byte 0 is not checked:
  // callers dispatch on the page type first.
  LeafPageReader(Bytes page, Width fixed_key_width, Width fixed_value_width);

  std::size_t num_pairs() const { return num_pairs_; }
  Bytes page() const { return page_; }

  // Offsets as in the format; nullopt past the pairs or when the array entry they need lies
  // (partly) outside the page. They are not checked against each other: use the ranges below.
  std::optional<std::size_t> key_start(std::size_t i) const;
  std::optional<std::size_t> key_end(std::size_t i) const;
  std::optional<std::size_t> value_start(std::size_t i) const;
  std::optional<std::size_t> value_end(std::size_t i) const;
  std::optional<LeafEntryRanges> entry_ranges(std::size_t i) const;

  // Bytes of key i; nullopt when its offsets run backwards or past the page. i < num_pairs.
  std::optional<Bytes> key(std::size_t i) const;
  // Key and value of pair i; nullopt for i >= num_pairs or damaged offsets.
  std::optional<std::pair<Bytes, Bytes>> entry(std::size_t i) const;
  // End of the last value; nullopt for an empty page or an offset outside the page.
  std::optional<std::size_t> total_length() const;
  // Key and value bytes of pairs i..j-1 without their array entries; 0 for j = 0.
  // nullopt when an offset is missing or the offsets run backwards. i <= j <= num_pairs.
  std::optional<std::size_t> length_of_pairs(std::size_t i, std::size_t j) const;

  // Binary search with the key type's order, the query on the left: (index, found), the index
  // being the insertion point when not found. nullopt when the query is not a valid key of K
  // (checked once, on a page with pairs) or a probed key is damaged.
  template <typename K>
  std::optional<SearchResult> position(Bytes query) const;
  // The same for a query the caller has checked with key_is_valid<K> once per operation.
  template <typename K>
  std::optional<SearchResult> position_of_valid_query(Bytes valid_query) const;

  // Whether every offset of the page is in order and inside it, the keys included; with it the
  // page can be read without further checks. Checksum verification and finalisation use it.
  bool well_formed() const;

 private:
  std::optional<std::size_t> array_entry(std::size_t pos) const;
  std::size_t k0() const;

  Bytes page_;
  Width fixed_key_width_;
  Width fixed_value_width_;
  std::size_t num_pairs_ = 0;
};

// Bytes a leaf of the given pairs needs.
std::uint64_t leaf_required_bytes(std::size_t num_pairs, std::uint64_t key_bytes,
                                  std::uint64_t value_bytes, Width fixed_key_width,
                                  Width fixed_value_width);

// Number of pairs of the left half of a leaf split: the first count whose key and value bytes
// reach half of all, at least 1 and at most n - 1 (n >= 2).
std::size_t leaf_split_point(std::span<const std::pair<Bytes, Bytes>> pairs);

// Writes a complete leaf of the pairs into the page, which must be large enough. Widths of
// fixed-width pairs must match. Bytes 1 and after the data are left as they are.
void write_leaf(MutBytes page, std::span<const std::pair<Bytes, Bytes>> pairs,
                Width fixed_key_width, Width fixed_value_width);

// In-place editor of a leaf of the running transaction (an uncommitted page). It works on the
// page's bytes; `page_order` is the order of the page's PageNumber (only an append is done in
// place on a page larger than one base page).
class LeafPageEditor {
 public:
  LeafPageEditor(MutBytes page, Width fixed_key_width, Width fixed_value_width);

  // Whether insert(i, replace, key, value) has room in this page. The page holds n >= 1 pairs.
  static bool fits_in_place(Bytes page, std::uint8_t page_order, std::size_t i, bool replace,
                            Width fixed_key_width, Width fixed_value_width, Bytes key, Bytes value);

  // replace false: the pair becomes pair i (0 <= i <= n). replace true: pair i gets the new
  // value and keeps its key bytes. The change must fit.
  void insert(std::size_t i, bool replace, Bytes key, Bytes value);
  // Removes pair i; i < n and n > 1 (the last pair of a leaf is never removed in place).
  void remove(std::size_t i);

 private:
  // Adds delta to entry j of the key-end (keys = true) or value-end array; nothing for a fixed
  // width. Positions come from the current num_pairs, so call before num_pairs changes.
  void shift_offset(bool keys, std::size_t j, std::int64_t delta);

  MutBytes page_;
  Width fixed_key_width_;
  Width fixed_value_width_;
};

// ---------------------------------------------------------------------------------------------
// Branch pages

struct BranchChild {
  PageNumber page;
  u128 checksum = 0;
  friend bool operator==(const BranchChild&, const BranchChild&) = default;
};

class BranchPageReader {
 public:
  // Reads num_keys from bytes 2-3; callers check byte 0 first.
  BranchPageReader(Bytes page, Width fixed_key_width);

  std::size_t num_keys() const { return num_keys_; }
  Bytes page() const { return page_; }

  // Child i (0 <= i <= num_keys); nullopt past the children or outside the page.
  std::optional<PageNumber> child_page(std::size_t i) const;
  std::optional<u128> child_checksum(std::size_t i) const;
  // Separator i; nullopt for i >= num_keys or offsets outside the page.
  std::optional<Bytes> key(std::size_t i) const;
  // End of the last key; nullopt without keys or with an offset outside the page.
  std::optional<std::size_t> total_length() const;

  // The child whose subtree holds the query: the first i with query <= key i, else num_keys.
  // nullopt when the query is not a valid key of K (checked once, on a page with keys), or a
  // probed key or the child entry is damaged.
  template <typename K>
  std::optional<std::pair<std::size_t, PageNumber>> child_for_key(Bytes query) const;
  // The same for a query the caller has checked with key_is_valid<K> once per operation.
  template <typename K>
  std::optional<std::pair<std::size_t, PageNumber>> child_for_valid_query(Bytes valid_query) const;

  bool well_formed() const;

 private:
  std::optional<std::size_t> key_end(std::size_t i) const;
  std::size_t k0() const;

  Bytes page_;
  Width fixed_key_width_;
  std::size_t num_keys_ = 0;
};

std::uint64_t branch_required_bytes(std::size_t num_keys, std::uint64_t key_bytes,
                                    Width fixed_key_width);

// Writes a branch of keys.size() keys and keys.size() + 1 children into the page.
void write_branch(MutBytes page, std::span<const BranchChild> children, std::span<const Bytes> keys,
                  Width fixed_key_width);

// Rewrites one child entry of a branch of the running transaction in place.
class BranchPageEditor {
 public:
  // The page's byte 0 must be 2.
  explicit BranchPageEditor(MutBytes page);
  // i <= num_keys.
  void set_child(std::size_t i, PageNumber page, u128 checksum);

 private:
  MutBytes page_;
};

// ---------------------------------------------------------------------------------------------
// Builders
//
// Both builders are templates over the page source `Mem`: the engine's PageManager, or a test
// double with the same `allocate (size, transactional) -> std::expected<WritablePage,
// StorageError>` and `page_size ()`. They keep borrowed slices of what is pushed (the caller
// keeps those bytes alive until the build) and write each byte of a new page once. Every page
// they allocate is recorded in the transaction's page tracker, under its mutex, from the
// allocation until the page is written.

namespace detail {
// Allocates a page of at least `size` bytes and records it in the tracker; the tracker's mutex
// is held until `fill` has written the page.
template <typename Mem, typename Fill>
std::expected<WritablePage, StorageError> allocate_tracked(Mem& mem, LockedPageTracker& tracker,
                                                           std::uint64_t size, Fill&& fill) {
  std::lock_guard lock(tracker.mutex);
  std::expected<WritablePage, StorageError> page = mem.allocate(size, true);
  if (!page) return page;
  tracker.tracker.record_allocation(page->page_number());
  fill(page->memory_mut());
  return page;
}
}  // namespace detail

// A left page, the key that separates it from the right page, and the right page.
struct PageSplit {
  WritablePage left;
  Bytes separator;
  WritablePage right;
};

template <typename Mem>
class LeafPageBuilder {
 public:
  LeafPageBuilder(Mem& mem, SharedPageTracker tracker, std::size_t capacity, Width fixed_key_width,
                  Width fixed_value_width)
      : mem_(mem),
        tracker_(std::move(tracker)),
        fixed_key_width_(fixed_key_width),
        fixed_value_width_(fixed_value_width) {
    pairs_.reserve(capacity);
  }

  // Pairs go in ascending key order without duplicates; the builder does not sort.
  void push(Bytes key, Bytes value) {
    pairs_.emplace_back(key, value);
    total_key_bytes_ += key.size();
    total_value_bytes_ += value.size();
  }
  // Pushes every pair of the reader except the one at `except`. False when a pair of the page
  // cannot be read (a damaged page); the caller reports it.
  [[nodiscard]] bool push_all_except(const LeafPageReader& reader,
                                     std::optional<std::size_t> except) {
    for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
      if (except && *except == i) continue;
      auto e = reader.entry(i);
      if (!e) return false;
      push(e->first, e->second);
    }
    return true;
  }

  std::size_t num_pairs() const { return pairs_.size(); }
  std::uint64_t required_bytes() const {
    return leaf_required_bytes(pairs_.size(), total_key_bytes_, total_value_bytes_,
                               fixed_key_width_, fixed_value_width_);
  }
  // A single pair larger than a page is never split: it gets a larger page.
  bool should_split() const { return required_bytes() > mem_.page_size() && pairs_.size() >= 2; }

  std::expected<WritablePage, StorageError> build() && { return write_pages(pairs_); }

  // Splits by bytes (leaf_split_point); the separator is the last key of the left page, borrowed
  // from the pushed pairs. When the right page cannot be allocated the left one stays allocated
  // by the transaction and the error is returned.
  std::expected<PageSplit, StorageError> build_split() && {
    engine_assert(pairs_.size() >= 2, "leaf split needs at least two pairs");
    const std::size_t d = leaf_split_point(pairs_);
    std::span<const std::pair<Bytes, Bytes>> all(pairs_);
    auto left = write_pages(all.first(d));
    if (!left) return std::unexpected(left.error());
    auto right = write_pages(all.subspan(d));
    if (!right) return std::unexpected(right.error());
    return PageSplit{std::move(*left), pairs_[d - 1].first, std::move(*right)};
  }

 private:
  std::expected<WritablePage, StorageError> write_pages(
      std::span<const std::pair<Bytes, Bytes>> pairs) {
    std::uint64_t key_bytes = 0, value_bytes = 0;
    for (const auto& [k, v] : pairs) {
      key_bytes += k.size();
      value_bytes += v.size();
    }
    const std::uint64_t size = leaf_required_bytes(pairs.size(), key_bytes, value_bytes,
                                                   fixed_key_width_, fixed_value_width_);
    return detail::allocate_tracked(mem_, *tracker_, size, [&](MutBytes page) {
      write_leaf(page, pairs, fixed_key_width_, fixed_value_width_);
    });
  }

  Mem& mem_;
  SharedPageTracker tracker_;
  Width fixed_key_width_;
  Width fixed_value_width_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  std::uint64_t total_key_bytes_ = 0;
  std::uint64_t total_value_bytes_ = 0;
};

// What a branch rebuilt after a delete became.
struct BranchRebuild {
  enum class Kind {
    OnlyChild,  // one child left: no page was written; the tree loses a level there
    Partial,    // a new branch under a third of a page: the caller merges it with a sibling
    Complete,   // a new branch of at least a third of a page
  };
  Kind kind;
  PageNumber page;
  u128 checksum = 0;  // the child's own for OnlyChild, else PENDING_CHECKSUM
};

template <typename Mem>
class BranchPageBuilder {
 public:
  BranchPageBuilder(Mem& mem, SharedPageTracker tracker, std::size_t num_children,
                    Width fixed_key_width)
      : mem_(mem), tracker_(std::move(tracker)), fixed_key_width_(fixed_key_width) {
    children_.reserve(num_children);
    keys_.reserve(num_children > 0 ? num_children - 1 : 0);
  }

  void push_child(PageNumber page, u128 checksum) { children_.push_back({page, checksum}); }
  void push_key(Bytes key) {
    keys_.push_back(key);
    total_key_bytes_ += key.size();
  }
  // Pushes every child, then every key, of the reader. False when the page is damaged.
  [[nodiscard]] bool push_all(const BranchPageReader& reader) {
    for (std::size_t i = 0; i <= reader.num_keys(); ++i) {
      auto page = reader.child_page(i);
      auto checksum = reader.child_checksum(i);
      if (!page || !checksum) return false;
      push_child(*page, *checksum);
    }
    for (std::size_t i = 0; i < reader.num_keys(); ++i) {
      auto key = reader.key(i);
      if (!key) return false;
      push_key(*key);
    }
    return true;
  }

  std::size_t num_keys() const { return keys_.size(); }
  std::size_t num_children() const { return children_.size(); }
  std::uint64_t required_bytes() const {
    return branch_required_bytes(keys_.size(), total_key_bytes_, fixed_key_width_);
  }
  // Counts keys, not bytes: a branch of one or two long keys gets a larger page instead.
  bool should_split() const { return required_bytes() > mem_.page_size() && keys_.size() > 2; }

  std::expected<WritablePage, StorageError> build() && { return write_page(children_, keys_); }

  // Key d = floor(n / 2) moves up and is stored in neither half.
  std::expected<PageSplit, StorageError> build_split() && {
    engine_assert(keys_.size() >= 3, "assertion failed: self.keys.len() >= 3");
    engine_assert(children_.size() == keys_.size() + 1, "branch needs one child more than keys");
    const std::size_t d = keys_.size() / 2;
    std::span<const BranchChild> children(children_);
    std::span<const Bytes> keys(keys_);
    auto left = write_page(children.first(d + 1), keys.first(d));
    if (!left) return std::unexpected(left.error());
    auto right = write_page(children.subspan(d + 1), keys.subspan(d + 1));
    if (!right) return std::unexpected(right.error());
    return PageSplit{std::move(*left), keys_[d], std::move(*right)};
  }

  // Finishes a branch that lost children in a delete (no split test).
  std::expected<BranchRebuild, StorageError> rebuild(std::uint32_t page_size) && {
    engine_assert(!children_.empty(), "branch rebuild without children");
    if (children_.size() == 1) {
      return BranchRebuild{BranchRebuild::Kind::OnlyChild, children_[0].page,
                           children_[0].checksum};
    }
    const std::uint64_t used = required_bytes();
    auto page = write_page(children_, keys_);
    if (!page) return std::unexpected(page.error());
    auto kind = used < page_size / 3 ? BranchRebuild::Kind::Partial : BranchRebuild::Kind::Complete;
    return BranchRebuild{kind, page->page_number(), PENDING_CHECKSUM};
  }

 private:
  std::expected<WritablePage, StorageError> write_page(std::span<const BranchChild> children,
                                                       std::span<const Bytes> keys) {
    engine_assert(children.size() == keys.size() + 1, "branch needs one child more than keys");
    std::uint64_t key_bytes = 0;
    for (const auto& k : keys) key_bytes += k.size();
    const std::uint64_t size = branch_required_bytes(keys.size(), key_bytes, fixed_key_width_);
    return detail::allocate_tracked(mem_, *tracker_, size, [&](MutBytes page) {
      write_branch(page, children, keys, fixed_key_width_);
    });
  }

  Mem& mem_;
  SharedPageTracker tracker_;
  Width fixed_key_width_;
  std::vector<BranchChild> children_;
  std::vector<Bytes> keys_;
  std::uint64_t total_key_bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Readers: the accessors a search calls on every probe, inline.

inline LeafPageReader::LeafPageReader(Bytes page, Width fixed_key_width, Width fixed_value_width)
    : page_(page), fixed_key_width_(fixed_key_width), fixed_value_width_(fixed_value_width) {
  engine_assert(page.size() >= 4, "page shorter than 4 bytes");
  num_pairs_ = bytes::load_u16(page.data() + 2);
}

inline std::optional<std::size_t> LeafPageReader::array_entry(std::size_t pos) const {
  if (pos > page_.size() || page_.size() - pos < 4) return std::nullopt;
  return bytes::load_u32(page_.data() + pos);
}

inline std::size_t LeafPageReader::k0() const {
  return 4 + (detail::pk_of(fixed_key_width_) + detail::pk_of(fixed_value_width_)) * num_pairs_;
}

inline std::optional<std::size_t> LeafPageReader::key_start(std::size_t i) const {
  if (i > num_pairs_) return std::nullopt;
  if (i == 0) return k0();
  return key_end(i - 1);
}

inline std::optional<std::size_t> LeafPageReader::key_end(std::size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (fixed_key_width_) return k0() + (i + 1) * *fixed_key_width_;
  return array_entry(4 + 4 * i);
}

inline std::optional<std::size_t> LeafPageReader::value_start(std::size_t i) const {
  if (i > num_pairs_ || num_pairs_ == 0) return std::nullopt;
  if (i == 0) return key_end(num_pairs_ - 1);
  return value_end(i - 1);
}

inline std::optional<std::size_t> LeafPageReader::value_end(std::size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (fixed_value_width_) {
    auto v0 = value_start(0);
    if (!v0) return std::nullopt;
    return *v0 + (i + 1) * *fixed_value_width_;
  }
  return array_entry(4 + detail::pk_of(fixed_key_width_) * num_pairs_ + 4 * i);
}

inline std::optional<LeafEntryRanges> LeafPageReader::entry_ranges(std::size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  auto ks = key_start(i), ke = key_end(i), vs = value_start(i), ve = value_end(i);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  return LeafEntryRanges{*ks, *ke, *vs, *ve};
}

inline std::optional<Bytes> LeafPageReader::key(std::size_t i) const {
  engine_assert(i < num_pairs_, "leaf key index out of range");
  auto ks = key_start(i), ke = key_end(i);
  if (!ks || !ke) return std::nullopt;
  return detail::slice(page_, *ks, *ke);
}

inline BranchPageReader::BranchPageReader(Bytes page, Width fixed_key_width)
    : page_(page), fixed_key_width_(fixed_key_width) {
  engine_assert(page.size() >= 4, "page shorter than 4 bytes");
  num_keys_ = bytes::load_u16(page.data() + 2);
}

inline std::size_t BranchPageReader::k0() const {
  return 32 + (fixed_key_width_ ? 24 : 28) * num_keys_;
}

inline std::optional<PageNumber> BranchPageReader::child_page(std::size_t i) const {
  if (i > num_keys_) return std::nullopt;
  const std::size_t pos = 24 + 16 * num_keys_ + 8 * i;
  if (pos + 8 > page_.size()) return std::nullopt;
  return page_number_from_u64(bytes::load_u64(page_.data() + pos));
}

inline std::optional<std::size_t> BranchPageReader::key_end(std::size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  if (fixed_key_width_) return k0() + (i + 1) * *fixed_key_width_;
  const std::size_t pos = 32 + 24 * num_keys_ + 4 * i;
  if (pos + 4 > page_.size()) return std::nullopt;
  return bytes::load_u32(page_.data() + pos);
}

inline std::optional<Bytes> BranchPageReader::key(std::size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  std::optional<std::size_t> start = i == 0 ? std::optional<std::size_t>(k0()) : key_end(i - 1);
  auto end = key_end(i);
  if (!start || !end) return std::nullopt;
  return detail::slice(page_, *start, *end);
}

// ---------------------------------------------------------------------------------------------
// Templates

template <typename K>
std::optional<SearchResult> LeafPageReader::position(Bytes query) const {
  if (num_pairs_ > 0 && !key_is_valid<K>(query)) return std::nullopt;
  return position_of_valid_query<K>(query);
}

template <typename K>
std::optional<SearchResult> LeafPageReader::position_of_valid_query(Bytes valid_query) const {
  std::size_t lo = 0, hi = num_pairs_;
  while (lo < hi) {
    std::size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    auto stored = key(mid);
    if (!stored) return std::nullopt;
    auto order = compare_to_stored<K>(valid_query, *stored);
    if (!order) return std::nullopt;
    if (*order == Ordering::Greater) {
      lo = mid + 1;
    } else if (*order == Ordering::Less) {
      hi = mid;
    } else {
      return SearchResult{mid, true};
    }
  }
  return SearchResult{lo, false};
}

template <typename K>
std::optional<std::pair<std::size_t, PageNumber>> BranchPageReader::child_for_key(
    Bytes query) const {
  if (num_keys_ > 0 && !key_is_valid<K>(query)) return std::nullopt;
  return child_for_valid_query<K>(query);
}

template <typename K>
std::optional<std::pair<std::size_t, PageNumber>> BranchPageReader::child_for_valid_query(
    Bytes valid_query) const {
  std::size_t lo = 0, hi = num_keys_;
  std::size_t index = 0;
  bool equal = false;
  while (lo < hi) {
    std::size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    auto stored = key(mid);
    if (!stored) return std::nullopt;
    auto order = compare_to_stored<K>(valid_query, *stored);
    if (!order) return std::nullopt;
    if (*order == Ordering::Greater) {
      lo = mid + 1;
    } else if (*order == Ordering::Less) {
      hi = mid;
    } else {
      index = mid;
      equal = true;
      break;
    }
  }
  if (!equal) index = lo;
  auto child = child_page(index);
  if (!child) return std::nullopt;
  return std::pair{index, *child};
}

}  // namespace zorv
