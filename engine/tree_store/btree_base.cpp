/*
 * Reads, writes and edits in place the byte layout of B-tree leaf and branch pages. A leaf packs a
 * 4-byte header, the key-end and value-end offset arrays, all keys, then all values, while a
 * branch puts child checksums and page numbers ahead of its key ends and keys. An array of ends
 * exists only where the width is not fixed, and its entries count from the start of the page, so
 * adding or dropping one entry shifts every stored end. The size functions give the room the write
 * functions need, and the leaf editor relies on the reader's checks and old boundaries before it
 * moves bytes.
 */
#include "engine/tree_store/btree_base.hpp"

#include <cstring>
#include <limits>

#include "engine/tree_store/page_store/page_manager.hpp"

namespace zorv {

namespace {

using detail::pk_of;
using detail::slice;

// Ends are stored as 32-bit values, so a larger offset is checked here instead of being silently
// cut to its low bits.
std::uint32_t to_u32_offset(std::size_t v) {
  engine_assert(v <= std::numeric_limits<std::uint32_t>::max(), "page offset does not fit in u32");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- LeafPageReader ----

std::optional<std::pair<Bytes, Bytes>> LeafPageReader::entry(std::size_t i) const {
  // Finding the ranges and slicing the page can each fail, and the caller then gets no pair at all
  // rather than half of one.
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  auto k = slice(page_, r->key_start, r->key_end);
  auto v = slice(page_, r->value_start, r->value_end);
  if (!k || !v) return std::nullopt;
  return std::pair{*k, *v};
}

// Values come last in the layout, so the end of the last value is also the count of used bytes,
// header and offset arrays included. A leaf with no pairs has no last value and yields nullopt.
std::optional<std::size_t> LeafPageReader::total_length() const {
  if (num_pairs_ == 0) return std::nullopt;
  return value_end(num_pairs_ - 1);
}

// Adds up the key and value bytes of pairs i up to but excluding j. Offset array entries are left
// out, which is why fits_in_place adds them itself for an insert.
std::optional<std::size_t> LeafPageReader::length_of_pairs(std::size_t i, std::size_t j) const {
  engine_assert(i <= j && j <= num_pairs_, "leaf pair range out of order");
  // Here i must be 0 as well, so the range is empty and no offset has to be read, even on a leaf
  // without pairs.
  if (j == 0) return 0;
  auto vi = value_start(i), vj = value_start(j), ki = key_start(i), kj = key_start(j);
  // The order tests keep the unsigned subtractions below from wrapping when the stored offsets run
  // backwards.
  if (!vi || !vj || !ki || !kj || *vj < *vi || *kj < *ki) return std::nullopt;
  return (*vj - *vi) + (*kj - *ki);
}

bool LeafPageReader::well_formed() const {
  if (num_pairs_ == 0) return false;
  const std::size_t size = page_.size();
  std::size_t prev = k0();
  // Both offset arrays end at k0, so inside this test they are read without further checks.
  if (prev > size) return false;
  const std::uint8_t* p = page_.data();
  // Keys then values are packed back to back, so their ends never decrease.
  auto ends_in_order = [&](Width width, std::size_t array) {
    if (width) {
      prev += num_pairs_ * *width;
      return prev <= size;
    }
    for (std::size_t i = 0; i < num_pairs_; ++i) {
      const std::size_t e = bytes::load_u32(p + array + 4 * i);
      if (e < prev || e > size) return false;
      prev = e;
    }
    return true;
  };
  return ends_in_order(fixed_key_width_, 4) &&
         ends_in_order(fixed_value_width_, 4 + pk_of(fixed_key_width_) * num_pairs_);
}

// The sum is kept in 64 bits so it can be compared with a page size before anything is narrowed.
// With both widths variable, 2 pairs holding 3 key bytes and 3 value bytes need 4 + 8 * 2 + 6 = 26
// bytes.
std::uint64_t leaf_required_bytes(std::size_t num_pairs, std::uint64_t key_bytes,
                                  std::uint64_t value_bytes, Width fixed_key_width,
                                  Width fixed_value_width) {
  return 4 + (pk_of(fixed_key_width) + pk_of(fixed_value_width)) * std::uint64_t(num_pairs) +
         key_bytes + value_bytes;
}

// Returns how many leading pairs go to the left half, cutting once they hold at least half of the
// key and value bytes. Pair sizes 50, 30, 20 give half = 50 and a result of 1; sizes 10, 10, 100
// never reach 60 in time and give 2.
std::size_t leaf_split_point(std::span<const std::pair<Bytes, Bytes>> pairs) {
  const std::size_t n = pairs.size();
  engine_assert(n >= 2, "leaf split needs at least two pairs");
  std::uint64_t total = 0;
  for (const auto& [k, v] : pairs) total += k.size() + v.size();
  const std::uint64_t half = total / 2;
  std::uint64_t sum = 0;
  std::size_t d = 0;
  // The walk stops after pair n - 2 at the latest, so neither half is empty.
  while (d < n - 1) {
    sum += pairs[d].first.size() + pairs[d].second.size();
    ++d;
    if (sum >= half) break;
  }
  return d;
}

// Lays out a whole leaf from scratch. With variable widths, keys "a", "bc" and values "xyz", ""
// give k0 = 20, key ends 21 and 23, and value ends 26 and 26. The pairs must not point into page,
// because earlier writes would already have overwritten them.
void write_leaf(MutBytes page, std::span<const std::pair<Bytes, Bytes>> pairs,
                Width fixed_key_width, Width fixed_value_width) {
  const std::size_t m = pairs.size();
  engine_assert(m <= 0xFFFF, "leaf holds more than 65535 pairs");
  std::uint64_t key_bytes = 0, value_bytes = 0;
  for (const auto& [k, v] : pairs) {
    key_bytes += k.size();
    value_bytes += v.size();
  }
  const std::uint64_t size =
      leaf_required_bytes(m, key_bytes, value_bytes, fixed_key_width, fixed_value_width);
  engine_assert(size <= page.size(), "leaf does not fit its page");
  const std::size_t pk = pk_of(fixed_key_width), pv = pk_of(fixed_value_width);
  const std::size_t k0 = 4 + (pk + pv) * m;
  const std::size_t provisioned_key_bytes = key_bytes;

  page[0] = LEAF;
  bytes::store_u16(page.data() + 2, static_cast<std::uint16_t>(m));
  std::size_t key_pos = k0;
  // Values can be written in the same pass as keys only because the total key length, and so the
  // start of the first value, is known beforehand.
  std::size_t value_pos = k0 + provisioned_key_bytes;
  std::size_t written_key_len = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const auto& [k, v] = pairs[j];
    if (fixed_key_width) engine_assert(k.size() == *fixed_key_width, "key width mismatch");
    if (fixed_value_width) engine_assert(v.size() == *fixed_value_width, "value width mismatch");
    written_key_len += k.size();
    engine_assert(written_key_len <= provisioned_key_bytes,
                  "assertion failed: written_key_len <= self.provisioned_key_bytes");
    if (!k.empty()) std::memcpy(page.data() + key_pos, k.data(), k.size());
    key_pos += k.size();
    if (pk) bytes::store_u32(page.data() + 4 + 4 * j, to_u32_offset(key_pos));
    if (!v.empty()) std::memcpy(page.data() + value_pos, v.data(), v.size());
    value_pos += v.size();
    if (pv) bytes::store_u32(page.data() + 4 + pk * m + 4 * j, to_u32_offset(value_pos));
  }
  engine_assert(key_pos == k0 + provisioned_key_bytes, "leaf keys do not end where values start");
}

// ---- LeafPageEditor ----

LeafPageEditor::LeafPageEditor(MutBytes page, Width fixed_key_width, Width fixed_value_width)
    : page_(page), fixed_key_width_(fixed_key_width), fixed_value_width_(fixed_value_width) {
  engine_assert(page.size() >= 4 && page[0] == LEAF, "leaf editor on a page that is not a leaf");
}

// Tells whether insert() has room for the pair without a rebuild. A replace needs only the growth
// over the old pair, which may be negative, hence the signed arithmetic; an insert also pays for
// its new offset entries.
bool LeafPageEditor::fits_in_place(Bytes page, std::uint8_t page_order, std::size_t i, bool replace,
                                   Width fixed_key_width, Width fixed_value_width, Bytes key,
                                   Bytes value) {
  LeafPageReader reader(page, fixed_key_width, fixed_value_width);
  engine_assert(reader.num_pairs() >= 1, "room test on an empty leaf");
  auto total = reader.total_length();
  if (!total || *total > page.size()) return false;
  const std::int64_t remaining = std::int64_t(page.size()) - std::int64_t(*total);
  if (replace) {
    engine_assert(i < reader.num_pairs(), "replace index out of range");
    auto old = reader.length_of_pairs(i, i + 1);
    if (!old) return false;
    return std::int64_t(key.size() + value.size()) - std::int64_t(*old) <= remaining;
  }
  // On a page of order above 0 only an append qualifies; an insert before an existing pair is
  // refused however much room is left.
  if (page_order > 0 && i < reader.num_pairs()) return false;
  const std::size_t extra = pk_of(fixed_key_width) + pk_of(fixed_value_width);
  return std::int64_t(key.size() + value.size() + extra) <= remaining;
}

// Adds delta to one stored end, and does nothing for a fixed width, which has no array. The value
// array is located through the pair count in the header, so callers must finish all shifts before
// they change that count or move the arrays.
void LeafPageEditor::shift_offset(bool keys, std::size_t j, std::int64_t delta) {
  const Width& w = keys ? fixed_key_width_ : fixed_value_width_;
  if (w) return;
  const std::size_t n = bytes::load_u16(page_.data() + 2);
  const std::size_t pos = keys ? 4 + 4 * j : 4 + pk_of(fixed_key_width_) * n + 4 * j;
  engine_assert(pos + 4 <= page_.size(), "leaf offset entry outside the page");
  const std::int64_t v = std::int64_t(bytes::load_u32(page_.data() + pos)) + delta;
  engine_assert(v >= 0 && v <= std::int64_t(std::numeric_limits<std::uint32_t>::max()),
                "leaf offset does not fit in u32");
  bytes::store_u32(page_.data() + pos, static_cast<std::uint32_t>(v));
}

// Adds a pair before index i, or with replace set swaps only the value of pair i and leaves the
// stored key as it is. The caller has to make sure of the room first, and key and value must not
// point into this page, whose bytes move before they are copied.
void LeafPageEditor::insert(std::size_t i, bool replace, Bytes key, Bytes value) {
  LeafPageReader reader(page_, fixed_key_width_, fixed_value_width_);
  const std::size_t n = reader.num_pairs();
  // This check comes before the optionals below are dereferenced and before their offsets are used
  // as move lengths.
  engine_assert(n >= 1 && reader.well_formed(), "in-place insert into a damaged leaf");
  const std::size_t total = *reader.total_length();
  const std::size_t pk = pk_of(fixed_key_width_), pv = pk_of(fixed_value_width_);
  const std::size_t lk = key.size(), lv = value.size();
  if (fixed_key_width_) engine_assert(lk == *fixed_key_width_, "key width mismatch");
  if (fixed_value_width_) engine_assert(lv == *fixed_value_width_, "value width mismatch");
  std::uint8_t* p = page_.data();

  if (replace) {
    engine_assert(i < n, "replace index out of range");
    const std::size_t vs = *reader.value_start(i), ve = *reader.value_end(i);
    const std::int64_t delta = std::int64_t(lv) - std::int64_t(ve - vs);
    engine_assert(std::int64_t(total) + delta <= std::int64_t(page_.size()),
                  "replaced value does not fit the leaf");
    // Keys lie before the values, so only value ends from i on change. Replacing "xyz" by "q" in a
    // leaf with value ends 26 and 26 gives delta = -2 and ends 24 and 24.
    for (std::size_t j = i; j < n; ++j) shift_offset(false, j, delta);
    // The values after pair i move by delta, then the new value goes where the old one began.
    std::memmove(p + std::int64_t(ve) + delta, p + ve, total - ve);
    if (lv) std::memcpy(p + vs, value.data(), lv);
    return;
  }

  engine_assert(i <= n, "insert index out of range");
  engine_assert(n + 1 <= 0xFFFF, "leaf holds more than 65535 pairs");
  engine_assert(total + lk + lv + pk + pv <= page_.size(), "inserted pair does not fit the leaf");
  // Old boundaries: key-end entry i, value-end entry 0 and i, key i, value i.
  const std::size_t a = 4 + pk * i;
  const std::size_t b = 4 + pk * n;
  const std::size_t c = b + pv * i;
  const std::size_t e = *reader.key_start(i);
  const std::size_t g = *reader.value_start(i);

  // Offsets first, while the arrays are where num_pairs says.
  for (std::size_t j = 0; j < n; ++j) {
    if (j < i) {
      shift_offset(true, j, std::int64_t(pk + pv));
      shift_offset(false, j, std::int64_t(pk + pv + lk));
    } else {
      shift_offset(true, j, std::int64_t(pk + pv + lk));
      shift_offset(false, j, std::int64_t(pk + pv + lk + lv));
    }
  }
  bytes::store_u16(p + 2, static_cast<std::uint16_t>(n + 1));

  // Moves from the end of the data towards its start, each to a higher address.
  std::memmove(p + g + pk + pv + lk + lv, p + g, total - g);
  if (lv) std::memcpy(p + g + pk + pv + lk, value.data(), lv);
  // Each move must follow the one above it, as its target overlaps bytes that were just moved out
  // of the way. This one takes the keys from i on and the values before i.
  std::memmove(p + e + pk + pv + lk, p + e, g - e);
  if (lk) std::memcpy(p + e + pk + pv, key.data(), lk);
  // Moves the value ends from i on together with the keys before i, leaving a gap at c + pk for
  // the new value end.
  std::memmove(p + c + pk + pv, p + c, e - c);
  if (pv) bytes::store_u32(p + c + pk, to_u32_offset(g + pk + pv + lk + lv));
  std::memmove(p + a + pk, p + a, c - a);
  if (pk) bytes::store_u32(p + a, to_u32_offset(e + pk + pv + lk));
}

// Mirrors the insert: old boundaries are read, the surviving ends are lowered, the count is
// stored, and then the bytes close up. At least one pair must remain, because the readers treat a
// leaf with none as malformed.
void LeafPageEditor::remove(std::size_t i) {
  LeafPageReader reader(page_, fixed_key_width_, fixed_value_width_);
  const std::size_t n = reader.num_pairs();
  engine_assert(i < n, "removed pair past the end of the leaf");
  engine_assert(n > 1, "the last pair of a leaf is never removed in place");
  engine_assert(reader.well_formed(), "in-place removal from a damaged leaf");
  const std::size_t total = *reader.total_length();
  const std::size_t pk = pk_of(fixed_key_width_), pv = pk_of(fixed_value_width_);
  const std::size_t e = *reader.key_start(i), g = *reader.value_start(i);
  const std::size_t lk = *reader.key_end(i) - e, lv = *reader.value_end(i) - g;
  const std::size_t a = 4 + pk * i;
  const std::size_t c = 4 + pk * n + pv * i;
  std::uint8_t* p = page_.data();

  // Entry i is skipped because the moves below overwrite it. Earlier ends drop by the lost array
  // entries, value ends also by the removed key, and ends after i by the removed bytes of their
  // own kind too.
  for (std::size_t j = 0; j < n; ++j) {
    if (j < i) {
      shift_offset(true, j, -std::int64_t(pk + pv));
      shift_offset(false, j, -std::int64_t(pk + pv + lk));
    } else if (j > i) {
      shift_offset(true, j, -std::int64_t(pk + pv + lk));
      shift_offset(false, j, -std::int64_t(pk + pv + lk + lv));
    }
  }
  bytes::store_u16(p + 2, static_cast<std::uint16_t>(n - 1));

  // Close the four gaps, from the start of the page towards its end.
  std::memmove(p + a, p + a + pk, c - (a + pk));
  std::memmove(p + c - pk, p + c + pv, e - (c + pv));
  std::memmove(p + e - pk - pv, p + e + lk, g - (e + lk));
  std::memmove(p + g - pk - pv - lk, p + g + lv, total - (g + lv));
}

// ---- BranchPageReader ----

std::optional<u128> BranchPageReader::child_checksum(std::size_t i) const {
  // A branch has one child more than keys, so i equal to num_keys_ is still a valid child.
  if (i > num_keys_) return std::nullopt;
  const std::size_t pos = 8 + 16 * i;
  if (pos + 16 > page_.size()) return std::nullopt;
  return bytes::load_u128(page_.data() + pos);
}

std::optional<std::size_t> BranchPageReader::total_length() const {
  if (num_keys_ == 0) return std::nullopt;
  return key_end(num_keys_ - 1);
}

bool BranchPageReader::well_formed() const {
  if (num_keys_ == 0) return false;
  const std::size_t size = page_.size();
  std::size_t prev = k0();
  // The key-end array ends at k0, so inside this test it is read without further checks.
  if (prev > size) return false;
  // Fixed-width keys have no stored ends to compare, so it is enough that the last key ends within
  // the page.
  if (fixed_key_width_) return prev + num_keys_ * *fixed_key_width_ <= size;
  const std::uint8_t* p = page_.data() + 32 + 24 * num_keys_;
  for (std::size_t i = 0; i < num_keys_; ++i) {
    const std::size_t e = bytes::load_u32(p + 4 * i);
    if (e < prev || e > size) return false;
    prev = e;
  }
  return true;
}

// The 32 covers 8 header bytes plus the checksum and page number of the extra child. Each key then
// adds 24 bytes for its own child, and 4 more for its end offset if the width is variable.
std::uint64_t branch_required_bytes(std::size_t num_keys, std::uint64_t key_bytes,
                                    Width fixed_key_width) {
  return 32 + (fixed_key_width ? 24 : 28) * std::uint64_t(num_keys) + key_bytes;
}

// Fills a branch from parallel lists. For 2 variable-width keys the checksums take bytes 8 to 55,
// the page numbers 56 to 79 and the key ends 80 to 87, so the first key starts at 88.
void write_branch(MutBytes page, std::span<const BranchChild> children, std::span<const Bytes> keys,
                  Width fixed_key_width) {
  const std::size_t k = keys.size();
  engine_assert(children.size() == k + 1, "branch needs one child more than keys");
  engine_assert(k > 0, "assertion failed: num_keys > 0");
  engine_assert(k <= 0xFFFF, "branch holds more than 65535 keys");
  std::uint64_t key_bytes = 0;
  for (const auto& key : keys) key_bytes += key.size();
  engine_assert(branch_required_bytes(k, key_bytes, fixed_key_width) <= page.size(),
                "branch does not fit its page");
  std::uint8_t* p = page.data();
  p[0] = BRANCH;
  bytes::store_u16(p + 2, static_cast<std::uint16_t>(k));
  for (std::size_t i = 0; i <= k; ++i) {
    bytes::store_u128(p + 8 + 16 * i, children[i].checksum);
    bytes::store_u64(p + 24 + 16 * k + 8 * i, page_number_to_u64(children[i].page));
  }
  std::size_t pos = 32 + (fixed_key_width ? 24 : 28) * k;
  for (std::size_t j = 0; j < k; ++j) {
    if (!keys[j].empty()) std::memcpy(p + pos, keys[j].data(), keys[j].size());
    pos += keys[j].size();
    if (!fixed_key_width) bytes::store_u32(p + 32 + 24 * k + 4 * j, to_u32_offset(pos));
  }
}

// ---- BranchPageEditor ----

BranchPageEditor::BranchPageEditor(MutBytes page) : page_(page) {
  engine_assert(page.size() >= 4 && page[0] == BRANCH,
                "branch editor on a page that is not a branch");
}

// Repoints one child without touching the keys. Both entries have a fixed size, so nothing has to
// shift.
void BranchPageEditor::set_child(std::size_t i, PageNumber page, u128 checksum) {
  const std::size_t n = bytes::load_u16(page_.data() + 2);
  engine_assert(i <= n, "branch child index past num_keys");
  // The page number array follows all the checksums, so this one bound covers both writes.
  engine_assert(24 + 16 * n + 8 * (i + 1) <= page_.size(), "branch child entry outside the page");
  bytes::store_u128(page_.data() + 8 + 16 * i, checksum);
  bytes::store_u64(page_.data() + 24 + 16 * n + 8 * i, page_number_to_u64(page));
}

// The builders over the engine's page manager.
template class LeafPageBuilder<PageManager>;
template class BranchPageBuilder<PageManager>;

}  // namespace zorv
