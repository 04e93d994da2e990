/*
 * Refuses oversized pairs before a table insert reaches the tree, and builds the error a poisoned
 * tree returns.
 */
#include "engine/tree_store/btree_mutable.hpp"

namespace zorv {

std::expected<void, StorageError> check_table_insert_lengths(std::uint64_t key_length,
                                                             std::uint64_t value_length) {
  if (value_length > VALUE_LENGTH_LIMIT) {
    return std::unexpected(StorageError::value_too_large(value_length));
  }
  if (key_length > VALUE_LENGTH_LIMIT) {
    return std::unexpected(StorageError::value_too_large(key_length));
  }
  // The sum cannot wrap, as both lengths are capped above; two of 2 GiB pass singly but fail here.
  if (key_length + value_length > PAIR_LENGTH_LIMIT) {
    return std::unexpected(StorageError::value_too_large(key_length + value_length));
  }
  return {};
}

// Returned before a mutator is built, so the refused change touches no page.
StorageError poisoned_tree_error() {
  return StorageError::corrupted(
      "an earlier change of this table failed part-way in the running write transaction; "
      "the transaction can only be aborted");
}

}  // namespace zorv
