#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorv {

// A plain bit vector. Bits of the last word at or beyond `len` are spare bits: they keep the
// value they were built with and no operation touches them.
struct FlatBitmap {
  std::vector<std::uint64_t> words;
  std::uint32_t len = 0;

  static FlatBitmap new_clear(std::uint32_t len);
  static FlatBitmap new_full(std::uint32_t len);

  bool get(std::uint32_t bit) const;
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  // Bits the storage holds: words x 64.
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(words.size() * 64); }

  // u32 len, then every word as a u64.
  std::size_t byte_len() const { return 4 + 8 * words.size(); }
  void write_bytes(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  // None when the bytes are malformed (a word area that is not a multiple of 8 bytes, or fewer
  // words than `len` needs).
  static std::optional<FlatBitmap> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const FlatBitmap&, const FlatBitmap&) = default;
};

// A 64-ary tree of flat bitmaps, root first. A set bit is taken, a clear bit available; a bit of
// an upper level is set exactly when the word below it is all ones, so the lowest clear bit is
// found with one word operation per level.
struct TreeBitmap {
  std::vector<FlatBitmap> levels;

  // n >= 1 bits, all set.
  static TreeBitmap new_full(std::uint32_t n);

  bool get(std::uint32_t i) const;
  void set(std::uint32_t i);
  void clear(std::uint32_t i);
  // Lowest clear bit, or none when every bit is set.
  std::optional<std::uint32_t> find_first() const;
  // Whether any bit of the bottom level is clear.
  bool any_clear() const;
  // Number of valid bits of the bottom level.
  std::uint32_t len() const { return levels.back().len; }
  std::uint32_t capacity() const { return levels.back().capacity(); }
  std::uint32_t get_height() const { return static_cast<std::uint32_t>(levels.size()); }

  // u32 level count, u32 end offset per level, then the levels' flat forms, root first.
  std::size_t byte_len() const;
  void write_bytes(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;
  // None when the bytes are malformed or the levels do not form a consistent tree (which would
  // otherwise send the search into a full word).
  static std::optional<TreeBitmap> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const TreeBitmap&, const TreeBitmap&) = default;

 private:
  void update_parents(std::uint32_t i, bool full);
};

}  // namespace zorv
