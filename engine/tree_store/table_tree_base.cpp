/*
 * Encodes and decodes table definitions and compares a stored definition with what a caller asks
 * for. The stored form is a fixed part with kind, length, root, widths and alignments, followed by
 * the key and value type names. Decoding verifies the form only; whether the table suits the
 * caller is decided separately, first by check_definition for kind and alignment, then by
 * check_definition_types for names and widths. Mismatch errors carry stored values, so the caller
 * learns what the table really has.
 */
#include "engine/tree_store/table_tree_base.hpp"

#include <fmt/format.h>

namespace zorv {
namespace {

// These bytes are part of the file format: changing one would make definitions already stored
// unreadable or give them the wrong kind.
constexpr std::uint8_t KIND_NORMAL = 3;
constexpr std::uint8_t KIND_MULTIMAP = 4;

// Stops a value too large for its field from being silently cut to its low 32 bits.
std::uint32_t to_u32(std::size_t v) {
  engine_assert(v <= 0xFFFFFFFFu, "table definition field does not fit in u32");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<std::uint8_t> StoredTableDefinition::to_bytes() const {
  std::vector<std::uint8_t> key_name = type_name_to_bytes(key_type);
  std::vector<std::uint8_t> value_name = type_name_to_bytes(value_type);
  // The buffer starts as zeros, so an absent root or width needs no write: its presence byte and
  // the bytes behind it stay 0.
  std::vector<std::uint8_t> out(STORED_DEFINITION_FIXED_SIZE + key_name.size() + value_name.size(),
                                0);
  std::uint8_t* p = out.data();
  // Offsets: kind 0, length 1, root flag 9 and root 10, key width flag 42 and value 43, value
  // width flag 47 and value 48, alignments 52 and 56, key name length 60. from_bytes repeats them,
  // so both must change together.
  p[0] = kind == TableKind::Normal ? KIND_NORMAL : KIND_MULTIMAP;
  bytes::store_u64(p + 1, table_length);
  if (table_root) {
    p[9] = 1;
    write_tree_root(*table_root, p + 10);
  }
  if (fixed_key_width) {
    p[42] = 1;
    bytes::store_u32(p + 43, to_u32(*fixed_key_width));
  }
  if (fixed_value_width) {
    p[47] = 1;
    bytes::store_u32(p + 48, to_u32(*fixed_value_width));
  }
  bytes::store_u32(p + 52, to_u32(key_alignment));
  bytes::store_u32(p + 56, to_u32(value_alignment));
  // Only the key name's length is stored; the value name runs to the end of the record, so nothing
  // can be appended after it.
  bytes::store_u32(p + 60, to_u32(key_name.size()));
  std::copy(key_name.begin(), key_name.end(), out.begin() + STORED_DEFINITION_FIXED_SIZE);
  std::copy(value_name.begin(), value_name.end(),
            out.begin() + STORED_DEFINITION_FIXED_SIZE + key_name.size());
  return out;
}

std::expected<StoredTableDefinition, StorageError> StoredTableDefinition::from_bytes(Bytes b) {
  // Makes the fixed-offset reads below stay within the bytes.
  if (b.size() < STORED_DEFINITION_FIXED_SIZE) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Table definition is {} bytes long, shorter than its fixed part", b.size())));
  }
  const std::uint8_t* p = b.data();
  StoredTableDefinition d;
  switch (p[0]) {
    case KIND_NORMAL:
      d.kind = TableKind::Normal;
      break;
    case KIND_MULTIMAP:
      d.kind = TableKind::Multimap;
      break;
    // Kinds 1 and 2 get their own message, so a legacy definition can be told from a meaningless
    // kind byte.
    case 1:
    case 2:
      return std::unexpected(StorageError::corrupted(
          fmt::format("Table definition has the legacy table kind {}", p[0])));
    default:
      return std::unexpected(
          StorageError::corrupted(fmt::format("Table definition has invalid kind {}", p[0])));
  }
  d.table_length = bytes::load_u64(p + 1);
  // Any nonzero flag counts as present, here and for both widths, whereas savepoint roots accept
  // only 0 or 1.
  if (p[9] != 0) d.table_root = tree_root_from_bytes(p + 10);
  if (p[42] != 0) d.fixed_key_width = bytes::load_u32(p + 43);
  if (p[47] != 0) d.fixed_value_width = bytes::load_u32(p + 48);
  d.key_alignment = bytes::load_u32(p + 52);
  d.value_alignment = bytes::load_u32(p + 56);
  // Held in 64 bits so that adding the fixed size cannot wrap, even for a length of 0xFFFFFFFF.
  const std::uint64_t key_len = bytes::load_u32(p + 60);
  if (STORED_DEFINITION_FIXED_SIZE + key_len > b.size()) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Table definition's key type name ({} bytes) runs past its end ({} bytes)",
                    key_len, b.size())));
  }
  auto key_type = type_name_from_bytes(b.subspan(STORED_DEFINITION_FIXED_SIZE, key_len));
  if (!key_type) return std::unexpected(key_type.error());
  // When the key name ends exactly at the end of the record, this parses an empty span.
  auto value_type = type_name_from_bytes(b.subspan(STORED_DEFINITION_FIXED_SIZE + key_len));
  if (!value_type) return std::unexpected(value_type.error());
  d.key_type = std::move(*key_type);
  d.value_type = std::move(*value_type);
  return d;
}

std::expected<void, TableError> check_definition(const StoredTableDefinition& stored,
                                                 TableKind requested, std::string_view name,
                                                 std::size_t key_alignment,
                                                 std::size_t value_alignment) {
  // Kind comes first, so opening a multimap table as a normal one reports that and not an
  // alignment difference.
  if (stored.kind != requested) {
    if (stored.kind == TableKind::Multimap) {
      return std::unexpected(TableError(TableError::TableIsMultimap{std::string(name)}));
    }
    return std::unexpected(TableError(TableError::TableIsNotMultimap{std::string(name)}));
  }
  auto width = [](std::optional<std::size_t> w) -> std::optional<std::uint64_t> {
    if (w) return static_cast<std::uint64_t>(*w);
    return std::nullopt;
  };
  if (stored.key_alignment != key_alignment) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        stored.key_type, stored.key_alignment, width(stored.fixed_key_width)}));
  }
  if (stored.value_alignment != value_alignment) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        stored.value_type, stored.value_alignment, width(stored.fixed_value_width)}));
  }
  return {};
}

std::expected<void, TableError> check_definition_types(const StoredTableDefinition& stored,
                                                       std::string_view name,
                                                       const TypeName& key_type,
                                                       std::optional<std::size_t> key_width,
                                                       const TypeName& value_type,
                                                       std::optional<std::size_t> value_width) {
  // Different names mean another type altogether. Past this point the names agree, so a width
  // difference means the type itself has changed its form.
  if (stored.key_type != key_type || stored.value_type != value_type) {
    return std::unexpected(TableError(
        TableError::TableTypeMismatch{std::string(name), stored.key_type, stored.value_type}));
  }
  auto width = [](std::optional<std::size_t> w) -> std::optional<std::uint64_t> {
    if (w) return static_cast<std::uint64_t>(*w);
    return std::nullopt;
  };
  // An absent width stands for variable size and differs from every number: a stored width of 8
  // against a caller's variable-width key is refused, as is the reverse.
  if (stored.fixed_key_width != key_width) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        key_type, stored.key_alignment, width(stored.fixed_key_width)}));
  }
  if (stored.fixed_value_width != value_width) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        value_type, stored.value_alignment, width(stored.fixed_value_width)}));
  }
  return {};
}

}  // namespace zorv
