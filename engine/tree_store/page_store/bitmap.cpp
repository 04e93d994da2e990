/*
 * Keeps bits in 64-bit words, flat or as a tree whose upper levels summarise the words below, and
 * turns both into bytes and back. A change to a tree's bottom bit is carried up to the root at
 * once, because the search for a clear bit trusts the summaries on its way down. Loading a tree
 * checks the same rules before handing it back.
 */
#include "engine/tree_store/page_store/bitmap.hpp"

#include <bit>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {

namespace {

constexpr std::uint64_t ALL_ONES = ~std::uint64_t{0};

// Widened before adding 63, which would wrap for lengths near the u32 maximum; 65 bits need 2
// words.
std::size_t words_for(std::uint32_t bits) {
  return (static_cast<std::size_t>(bits) + 63) / 64;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::size_t at = out.size();
  out.resize(at + 4);
  bytes::store_u32(out.data() + at, v);
}

}  // namespace

FlatBitmap FlatBitmap::new_clear(std::uint32_t len) {
  return FlatBitmap{.words = std::vector<std::uint64_t>(words_for(len), 0), .len = len};
}

// Spare bits are filled too: 70 bits give two words of ones, 58 bits of them spare. The tree needs
// this to tell a full word by comparing it with ALL_ONES.
FlatBitmap FlatBitmap::new_full(std::uint32_t len) {
  return FlatBitmap{.words = std::vector<std::uint64_t>(words_for(len), ALL_ONES), .len = len};
}

bool FlatBitmap::get(std::uint32_t bit) const {
  engine_assert(bit < len, "assertion failed: bit < self.len");
  return (words[bit / 64] >> (bit % 64)) & 1;
}

void FlatBitmap::set(std::uint32_t bit) {
  engine_assert(bit < len, "assertion failed: bit < self.len");
  words[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void FlatBitmap::clear(std::uint32_t bit) {
  engine_assert(bit < len, "assertion failed: bit < self.len");
  words[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

void FlatBitmap::write_bytes(std::vector<std::uint8_t>& out) const {
  append_u32(out, len);
  std::size_t at = out.size();
  out.resize(at + 8 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    bytes::store_u64(out.data() + at + 8 * i, words[i]);
}

std::vector<std::uint8_t> FlatBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(byte_len());
  write_bytes(out);
  return out;
}

std::optional<FlatBitmap> FlatBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return std::nullopt;
  FlatBitmap b;
  b.len = bytes::load_u32(bytes.data());
  std::size_t count = (bytes.size() - 4) / 8;
  // Fewer words than the bits need would put valid bits outside the storage.
  if (count < words_for(b.len)) return std::nullopt;
  b.words.resize(count);
  for (std::size_t i = 0; i < count; ++i) b.words[i] = bytes::load_u64(bytes.data() + 4 + 8 * i);
  return b;
}

// Adds one bit per word below until a level fits in one word, then puts the root first. 5000 bits
// take 79 words, 79 bits take 2, and 2 bits end the loop: three levels.
TreeBitmap TreeBitmap::new_full(std::uint32_t n) {
  engine_assert(n >= 1, "assertion failed: n > 0");
  std::vector<FlatBitmap> bottom_up;
  bottom_up.push_back(FlatBitmap::new_full(n));
  while (bottom_up.back().len > 64) {
    auto above = static_cast<std::uint32_t>(bottom_up.back().words.size());
    bottom_up.push_back(FlatBitmap::new_full(above));
  }
  return TreeBitmap{.levels = {bottom_up.rbegin(), bottom_up.rend()}};
}

bool TreeBitmap::get(std::uint32_t i) const {
  return levels.back().get(i);
}

// `full` says whether the bottom word holding bit i is all ones. After a set it is worked out
// again from each parent's word; after a clear it stays false, as a word with a clear bit is not
// full. A one-level tree skips the loop.
void TreeBitmap::update_parents(std::uint32_t i, bool full) {
  std::uint32_t b = i;
  // Walk every level up to the root, even where a bit already has its new value.
  for (std::size_t level = levels.size() - 1; level-- > 0;) {
    std::uint32_t p = b / 64;
    FlatBitmap& bits = levels[level];
    if (full) {
      bits.set(p);
      full = bits.words[p / 64] == ALL_ONES;
    } else {
      bits.clear(p);
    }
    b = p;
  }
}

void TreeBitmap::set(std::uint32_t i) {
  FlatBitmap& bottom = levels.back();
  bottom.set(i);
  update_parents(i, bottom.words[i / 64] == ALL_ONES);
}

void TreeBitmap::clear(std::uint32_t i) {
  levels.back().clear(i);
  update_parents(i, false);
}

// A bit's index is also the index of a word one level down. If only the last of 5000 bits is
// clear, the root gives 1, the middle level 1 * 64 + 14 = 78, and the bottom 78 * 64 + 7 = 4999.
std::optional<std::uint32_t> TreeBitmap::find_first() const {
  std::uint64_t root = levels.front().words[0];
  if (root == ALL_ONES) return std::nullopt;
  auto i = static_cast<std::uint32_t>(std::countr_one(root));
  for (std::size_t level = 1; level < levels.size(); ++level) {
    std::uint64_t w = levels[level].words[i];
    engine_assert(w != ALL_ONES, "assertion failed: tree bitmap summary points at a full word");
    i = i * 64 + static_cast<std::uint32_t>(std::countr_one(w));
  }
  return i;
}

bool TreeBitmap::any_clear() const {
  for (std::uint64_t w : levels.back().words) {
    if (w != ALL_ONES) return true;
  }
  return false;
}

std::size_t TreeBitmap::byte_len() const {
  std::size_t n = 4 + 4 * levels.size();
  for (const auto& level : levels) n += level.byte_len();
  return n;
}

// End offsets count from the tree's own first byte, so it can sit inside a larger buffer. For 100
// bits the header takes 12 bytes, the root ends at 24 and the bottom level at 44.
void TreeBitmap::write_bytes(std::vector<std::uint8_t>& out) const {
  append_u32(out, static_cast<std::uint32_t>(levels.size()));
  std::size_t end = 4 + 4 * levels.size();
  for (const auto& level : levels) {
    end += level.byte_len();
    engine_assert(end <= UINT32_MAX, "assertion failed: bitmap offset fits in u32");
    append_u32(out, static_cast<std::uint32_t>(end));
  }
  for (const auto& level : levels) level.write_bytes(out);
}

std::vector<std::uint8_t> TreeBitmap::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(byte_len());
  write_bytes(out);
  return out;
}

std::optional<TreeBitmap> TreeBitmap::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::uint32_t count = bytes::load_u32(bytes.data());
  // A real tree of u32-indexed bits has at most 6 levels.
  if (count == 0 || count > 6 || bytes.size() < 4 + 4 * std::size_t{count}) return std::nullopt;
  TreeBitmap t;
  std::size_t start = 4 + 4 * std::size_t{count};
  for (std::uint32_t k = 0; k < count; ++k) {
    std::size_t end = bytes::load_u32(bytes.data() + 4 + 4 * k);
    if (end < start || end > bytes.size()) return std::nullopt;
    auto level = FlatBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!level) return std::nullopt;
    t.levels.push_back(std::move(*level));
    start = end;
  }

  // The search trusts the shape, the spare bits and the summary bits; check all three.
  if (t.levels.front().len == 0 || t.levels.front().len > 64) return std::nullopt;
  for (const FlatBitmap& level : t.levels) {
    // With len 70, word 1 is checked: its low 6 bits are masked and the other 58 must be ones. A
    // word wholly past len must be all ones.
    for (std::size_t w = level.len / 64; w < level.words.size(); ++w) {
      std::size_t first_spare = w * 64 < level.len ? level.len - w * 64 : 0;
      if ((level.words[w] | ((std::uint64_t{1} << first_spare) - 1)) != ALL_ONES) {
        return std::nullopt;
      }
    }
  }
  for (std::size_t k = 0; k + 1 < t.levels.size(); ++k) {
    const FlatBitmap& above = t.levels[k];
    const FlatBitmap& below = t.levels[k + 1];
    // A level that fits in one word is itself the root in a built tree, so nothing may stand above
    // it.
    if (below.len <= 64 || above.len != below.words.size()) return std::nullopt;
    for (std::uint32_t p = 0; p < above.len; ++p) {
      if (above.get(p) != (below.words[p] == ALL_ONES)) return std::nullopt;
    }
  }
  return t;
}

}  // namespace zorv
