#pragma once

// Key and value types of the engine's trees. Each type is a small traits struct (a "stored
// type") with its stored name, its width, its byte form and, for key types, its order. The
// B-tree code is written once as templates over a key type K and a value type V and reads
// from them only `fixed_width` and `compare`; the byte forms are what the table handles use.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string_view as_string_view(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Result of comparing two encoded keys, the first argument on the left.
enum class Ordering : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// A comparison answers nullopt when either key is not a valid encoding of its type; that can
// only come from a damaged page, and the caller reports it as Corrupted with the page's name.
using CompareResult = std::optional<Ordering>;

// `TypeName` and `TypeNameClass` live in engine/error.hpp (TableError carries them); their
// byte form is here: one byte classification + 1, then the name bytes (no terminator, no length
// prefix).
std::vector<std::uint8_t> type_name_to_bytes(const TypeName& name);
// Byte 0 must be 1 or 2 and the rest valid UTF-8; anything else is Corrupted.
std::expected<TypeName, StorageError> type_name_from_bytes(Bytes bytes);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8_full(Bytes bytes);
// The same, inline for the common case: keys are mostly ASCII, and every stored key a search
// compares is checked, so an all-ASCII key is told apart in a few instructions.
inline bool is_valid_utf8(Bytes bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= p[i];
  if ((high & 0x8080808080808080ull) == 0) return true;
  return is_valid_utf8_full(bytes);
}

// Order of &str keys: both must be valid UTF-8, then unsigned bytes, the shorter first on a
// common prefix. For valid UTF-8 that byte order is the code-point order.
CompareResult str_compare(Bytes a, Bytes b);
// The same order when the left key is already known to be valid UTF-8 (a query checked once
// per operation): only the stored key on the right is checked.
CompareResult str_compare_stored(Bytes valid_query, Bytes stored);
// Order of allocator-state keys: tag byte (0, 1 or 2), then for two tag-0 keys the region u32.
CompareResult allocator_state_key_compare(Bytes a, Bytes b);
// Order of 8-byte little-endian unsigned keys (u64, SavepointId).
CompareResult u64_compare(Bytes a, Bytes b);
// Order of the 16-byte keys of two little-endian u64 (page-list tables, legacy freed tree).
CompareResult u64_pair_compare(Bytes a, Bytes b);

// The 33-byte value that points from a multimap table to a sub-tree: tag 3 + the TreeRoot.
inline constexpr std::size_t SUBTREE_HEADER_SIZE = 33;
inline constexpr std::uint8_t SUBTREE_TAG_INLINE = 1;
inline constexpr std::uint8_t SUBTREE_TAG_SUBTREE = 3;
std::vector<std::uint8_t> subtree_header_to_bytes(const TreeRoot& root);
// Reads a sub-tree value: tag 3 and at least 33 bytes; anything else is Corrupted.
std::expected<TreeRoot, StorageError> subtree_header_from_bytes(Bytes bytes);

// ---- The stored types ----

// u64: 8 bytes little-endian, unsigned order.
struct U64Type {
  using value_type = std::uint64_t;
  static constexpr std::optional<std::size_t> fixed_width = 8;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "u64"}; }
  static std::vector<std::uint8_t> to_bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    bytes::store_u64(out.data(), v);
    return out;
  }
  // Exactly 8 bytes; any other length is a damaged value.
  static std::expected<std::uint64_t, StorageError> from_bytes(Bytes b);
  static CompareResult compare(Bytes a, Bytes b) { return u64_compare(a, b); }
};

// &str: the UTF-8 bytes, variable width, str_compare order.
struct StrType {
  using value_type = std::string_view;
  static constexpr std::optional<std::size_t> fixed_width = std::nullopt;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "&str"}; }
  static std::vector<std::uint8_t> to_bytes(std::string_view v) {
    return std::vector<std::uint8_t>(v.begin(), v.end());
  }
  // The view borrows the given bytes; invalid UTF-8 is a damaged value.
  static std::expected<std::string_view, StorageError> from_bytes(Bytes b);
  static CompareResult compare(Bytes a, Bytes b) { return str_compare(a, b); }
  static bool is_valid_key(Bytes b) { return is_valid_utf8(b); }
  static CompareResult compare_to_stored(Bytes valid_query, Bytes stored) {
    return str_compare_stored(valid_query, stored);
  }
};

// &[u8]: the bytes themselves; used only as a value.
struct BytesType {
  using value_type = Bytes;
  static constexpr std::optional<std::size_t> fixed_width = std::nullopt;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "&[u8]"}; }
  static std::vector<std::uint8_t> to_bytes(Bytes v) { return {v.begin(), v.end()}; }
  static std::expected<Bytes, StorageError> from_bytes(Bytes b) { return b; }
};

// (): no bytes; every two keys are equal.
struct UnitType {
  struct Unit {};
  using value_type = Unit;
  static constexpr std::optional<std::size_t> fixed_width = 0;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "()"}; }
  static std::vector<std::uint8_t> to_bytes(Unit) { return {}; }
  static std::expected<Unit, StorageError> from_bytes(Bytes) { return Unit{}; }
  static CompareResult compare(Bytes, Bytes) { return Ordering::Equal; }
};

// SavepointId: a u64, little-endian, unsigned order.
struct SavepointIdType {
  using value_type = std::uint64_t;
  static constexpr std::optional<std::size_t> fixed_width = 8;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "zorv::SavepointId"}; }
  static std::vector<std::uint8_t> to_bytes(std::uint64_t v) { return U64Type::to_bytes(v); }
  static std::expected<std::uint64_t, StorageError> from_bytes(Bytes b) {
    return U64Type::from_bytes(b);
  }
  static CompareResult compare(Bytes a, Bytes b) { return u64_compare(a, b); }
};

// Key of the page-list tables (and of the legacy freed tree): two u64, transaction id first.
// Its byte form and value type belong to the freed-page bookkeeping; here only the order.
struct TransactionIdWithPaginationType {
  static constexpr std::optional<std::size_t> fixed_width = 16;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() {
    return {TypeNameClass::Internal, "zorv::TransactionIdWithPagination"};
  }
  static CompareResult compare(Bytes a, Bytes b) { return u64_pair_compare(a, b); }
};

// The legacy freed tree's key: the same 16-byte form and order, in no catalogue.
using FreedTreeKeyType = TransactionIdWithPaginationType;

// Value of the page-list tables; its byte form belongs to the freed-page bookkeeping.
struct PageListType {
  static constexpr std::optional<std::size_t> fixed_width = std::nullopt;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "zorv::PageList"}; }
};

// Key of allocator_state: 5 bytes, a tag then a u32 region number.
struct AllocatorStateKeyType {
  static constexpr std::optional<std::size_t> fixed_width = 5;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "zorv::AllocatorStateKey"}; }
  static CompareResult compare(Bytes a, Bytes b) { return allocator_state_key_compare(a, b); }
};

// Value of persistent_savepoints; its byte form belongs to the savepoints.
struct SerializedSavepointType {
  static constexpr std::optional<std::size_t> fixed_width = std::nullopt;
  static constexpr std::size_t alignment = 1;
  static TypeName type_name() { return {TypeNameClass::Internal, "zorv::SerializedSavepoint"}; }
};

// Value of the table catalogues (stored table definition): variable width, never named.
struct StoredDefinitionBytesType {
  static constexpr std::optional<std::size_t> fixed_width = std::nullopt;
  static constexpr std::size_t alignment = 1;
};

// The byte form of a key or value for the length of one call: text and bytes are borrowed as
// they stand (their byte form is themselves), other types are encoded into a new buffer.
template <typename T>
auto byte_form(const typename T::value_type& v) {
  if constexpr (std::is_same_v<typename T::value_type, std::string_view>) {
    return as_bytes(v);
  } else if constexpr (std::is_same_v<typename T::value_type, Bytes>) {
    return v;
  } else {
    return T::to_bytes(v);
  }
}

// Everything a write stores must read back: a &str that is not valid UTF-8 would make its page
// look damaged to every later reader, so writes refuse it first with `InvalidArgument`, naming
// `what` ("key", "value", "table name"). Other types have nothing to check.
StorageError not_utf8_error(std::string_view what);
template <typename T>
std::optional<StorageError> invalid_text(const typename T::value_type& v, std::string_view what) {
  if constexpr (std::is_same_v<typename T::value_type, std::string_view>) {
    if (!is_valid_utf8(as_bytes(v))) return not_utf8_error(what);
  }
  return std::nullopt;
}

// ---- Queries checked once ----
// A search compares one query with many stored keys. The query is checked once per operation;
// each stored key is still checked, as a damaged page may hold anything. A key type whose
// check costs more than its compare (&str) supplies `is_valid_key` and `compare_to_stored`;
// for the others `compare` checks a length or a tag, which is cheap enough to repeat.

// Whether `key` is a valid encoding of K.
template <typename K>
bool key_is_valid(Bytes key) {
  if constexpr (requires { K::is_valid_key(key); }) {
    return K::is_valid_key(key);
  } else {
    return K::compare(key, key).has_value();
  }
}

// K's order of a query that key_is_valid accepted against a stored key; nullopt when the stored
// key is not valid.
template <typename K>
CompareResult compare_to_stored(Bytes valid_query, Bytes stored) {
  if constexpr (requires { K::compare_to_stored(valid_query, stored); }) {
    return K::compare_to_stored(valid_query, stored);
  } else {
    return K::compare(valid_query, stored);
  }
}

}  // namespace zorv
