/*
 * Converts type names and sub-tree pointers to and from bytes, validates UTF-8 and orders encoded
 * keys. The comparisons work on the encoded bytes and answer nullopt for a key that fails their
 * check, while the decoders return a Corrupted error. The string functions use the inline UTF-8
 * check, which calls the full one here only when some byte is 0x80 or above.
 */
#include "engine/types.hpp"

#include <algorithm>

namespace zorv {

std::vector<std::uint8_t> type_name_to_bytes(const TypeName& t) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + t.name.size());
  // type_name_from_bytes reads 1 as Internal and 2 as UserDefined, so the enumerators must keep
  // the values 0 and 1 for stored names to read back.
  out.push_back(std::uint8_t(static_cast<std::uint8_t>(t.classification) + 1));
  out.insert(out.end(), t.name.begin(), t.name.end());
  return out;
}

std::expected<TypeName, StorageError> type_name_from_bytes(Bytes bytes) {
  if (bytes.empty()) return std::unexpected(StorageError::corrupted("Empty type name"));
  TypeName t;
  switch (bytes[0]) {
    case 1:
      t.classification = TypeNameClass::Internal;
      break;
    case 2:
      t.classification = TypeNameClass::UserDefined;
      break;
    default:
      return std::unexpected(
          StorageError::corrupted(fmt::format("Invalid type name class {}", bytes[0])));
  }
  // The rest may be empty: a lone class byte decodes to an empty name.
  Bytes rest = bytes.subspan(1);
  if (!is_valid_utf8(rest))
    return std::unexpected(StorageError::corrupted("Type name is not valid UTF-8"));
  t.name = std::string(as_string_view(rest));
  return t;
}

bool is_valid_utf8_full(Bytes b) {
  const std::uint8_t* p = b.data();
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    // Keys are mostly ASCII: skip eight such bytes at a time.
    if (n - i >= 8) {
      // memcpy because p + i need not be aligned for a 64-bit load.
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the length and the top bits of the code point; each continuation byte
    // adds six more. C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Reached by a stray continuation byte (80 to BF), by C0 and C1, which could only begin
      // overlong forms, and by F5 to FF, which lie beyond U+10FFFF.
      return false;
    }
    // A character cut off at the end is refused before the loop could read past the buffer.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone doesn't rule these out: E0 80 80 decodes to 0, an overlong form, and ED
    // A0 80 to the surrogate D800. Two-byte forms need no such test, since C2 already starts at
    // 0x80.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    // F4 90 80 80 decodes to 0x110000, just past the limit.
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

Ordering order_of(int c) {
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

template <typename T>
Ordering order_numbers(T a, T b) {
  // Compares rather than subtracts, as an unsigned difference would wrap.
  return a < b ? Ordering::Less : (a > b ? Ordering::Greater : Ordering::Equal);
}

}  // namespace

CompareResult str_compare(Bytes a, Bytes b) {
  if (!is_valid_utf8(a)) return std::nullopt;
  return str_compare_stored(a, b);
}

// The left key is not checked here: an invalid one would get an order instead of nullopt.
CompareResult str_compare_stored(Bytes valid_query, Bytes stored) {
  if (!is_valid_utf8(stored)) return std::nullopt;
  // string_view compares through char_traits<char>, which orders bytes as unsigned.
  return order_of(as_string_view(valid_query).compare(as_string_view(stored)));
}

// The numbers are decoded first because little-endian bytes don't sort by value: 256 is stored as
// 00 01 and would come before 1, stored as 01 00.
CompareResult u64_compare(Bytes a, Bytes b) {
  if (a.size() != 8 || b.size() != 8) return std::nullopt;
  return order_numbers(bytes::load_u64(a.data()), bytes::load_u64(b.data()));
}

// The second number counts only on a tie: (5, 9) comes before (6, 0), and (5, 2) before (5, 9).
CompareResult u64_pair_compare(Bytes a, Bytes b) {
  if (a.size() != 16 || b.size() != 16) return std::nullopt;
  Ordering first = order_numbers(bytes::load_u64(a.data()), bytes::load_u64(b.data()));
  if (first != Ordering::Equal) return first;
  return order_numbers(bytes::load_u64(a.data() + 8), bytes::load_u64(b.data() + 8));
}

CompareResult allocator_state_key_compare(Bytes a, Bytes b) {
  // A tag-0 key must have exactly 5 bytes because its region is loaded from bytes 1 to 4. Tags 1
  // and 2 pass with any length, since only their tag is compared; two tag-1 keys are equal
  // whatever follows.
  auto valid = [](Bytes k) {
    if (k.empty() || k[0] > 2) return false;
    return k[0] != 0 || k.size() == 5;
  };
  if (!valid(a) || !valid(b)) return std::nullopt;
  if (a[0] == 0 && b[0] == 0)
    return order_numbers(bytes::load_u32(a.data() + 1), bytes::load_u32(b.data() + 1));
  return order_numbers(a[0], b[0]);
}

std::vector<std::uint8_t> subtree_header_to_bytes(const TreeRoot& root) {
  std::vector<std::uint8_t> out(SUBTREE_HEADER_SIZE);
  out[0] = SUBTREE_TAG_SUBTREE;
  write_tree_root(root, out.data() + 1);
  return out;
}

std::expected<TreeRoot, StorageError> subtree_header_from_bytes(Bytes bytes) {
  // The root decoder gets a bare pointer, so the length must be established here. Bytes beyond the
  // 33rd are ignored.
  if (bytes.size() < SUBTREE_HEADER_SIZE || bytes[0] != SUBTREE_TAG_SUBTREE)
    return std::unexpected(StorageError::corrupted("Invalid sub-tree value"));
  return tree_root_from_bytes(bytes.data() + 1);
}

StorageError not_utf8_error(std::string_view what) {
  return StorageError::invalid_argument(fmt::format("{} is not valid UTF-8", what));
}

std::expected<std::uint64_t, StorageError> U64Type::from_bytes(Bytes b) {
  // load_u64 is given no length either, so a short value has to be refused first.
  if (b.size() != 8)
    return std::unexpected(
        StorageError::corrupted(fmt::format("u64 value of {} bytes, expected 8", b.size())));
  return bytes::load_u64(b.data());
}

std::expected<std::string_view, StorageError> StrType::from_bytes(Bytes b) {
  if (!is_valid_utf8(b))
    return std::unexpected(StorageError::corrupted("Stored string is not valid UTF-8"));
  return as_string_view(b);
}

}  // namespace zorv
