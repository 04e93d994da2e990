#pragma once

// Stored table definitions: the catalogue's value for one table, with its byte form.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/types.hpp"

namespace zorv {

enum class TableKind : std::uint8_t { Normal, Multimap };

// The fixed part of the byte form: kind, length, root, widths, alignments and L.
inline constexpr std::size_t STORED_DEFINITION_FIXED_SIZE = 64;

struct StoredTableDefinition {
  TableKind kind = TableKind::Normal;
  std::uint64_t table_length = 0;
  std::optional<TreeRoot> table_root;
  std::optional<std::size_t> fixed_key_width;
  std::optional<std::size_t> fixed_value_width;
  std::size_t key_alignment = 1;
  std::size_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  friend bool operator==(const StoredTableDefinition&, const StoredTableDefinition&) = default;

  std::vector<std::uint8_t> to_bytes() const;
  // A legacy or unknown kind, a short value or an undecodable type name is Corrupted.
  static std::expected<StoredTableDefinition, StorageError> from_bytes(Bytes bytes);
};

// The definition of a new table of types K -> V: no root, length 0.
template <class K, class V>
StoredTableDefinition new_definition(TableKind kind, std::optional<TreeRoot> root = std::nullopt,
                                     std::uint64_t length = 0) {
  StoredTableDefinition d;
  d.kind = kind;
  d.table_root = root;
  d.table_length = root ? length : 0;
  d.fixed_key_width = K::fixed_width;
  d.fixed_value_width = V::fixed_width;
  d.key_alignment = K::alignment;
  d.value_alignment = V::alignment;
  d.key_type = K::type_name();
  d.value_type = V::type_name();
  return d;
}

// Kind and alignment check of a stored definition against the requested kind and types.
std::expected<void, TableError> check_definition(const StoredTableDefinition& stored,
                                                 TableKind requested, std::string_view name,
                                                 std::size_t key_alignment,
                                                 std::size_t value_alignment);

// The type-name and width check of get_checked, after check_definition has passed.
std::expected<void, TableError> check_definition_types(const StoredTableDefinition& stored,
                                                       std::string_view name,
                                                       const TypeName& key_type,
                                                       std::optional<std::size_t> key_width,
                                                       const TypeName& value_type,
                                                       std::optional<std::size_t> value_width);

template <class K, class V>
std::expected<void, TableError> check_definition_for(const StoredTableDefinition& stored,
                                                     TableKind requested, std::string_view name) {
  auto r = check_definition(stored, requested, name, K::alignment, V::alignment);
  if (!r) return r;
  return check_definition_types(stored, name, K::type_name(), K::fixed_width, V::type_name(),
                                V::fixed_width);
}

}  // namespace zorv
