/*
 * Extracts the sub-tree roots from one multimap leaf and instantiates the B-tree templates over
 * the page manager. The extraction reads a single page and does not descend into the sub-trees it
 * finds.
 */
#include "engine/tree_store/btree.hpp"

namespace zorv {

std::expected<std::vector<TreeRoot>, StorageError> multimap_subtree_roots(Bytes page,
                                                                          PageNumber page_number,
                                                                          Width fixed_key_width) {
  std::vector<TreeRoot> roots;
  // The size test comes first so that the type byte is not read from an empty page. A branch
  // stores child entries and no values, hence no roots.
  if (page.size() < 4 || page[0] == BRANCH) return roots;
  if (page[0] != LEAF) {
    return std::unexpected(detail::page_corrupted("Leaf", page_number, "Invalid page type"));
  }
  // No fixed value width is given, because inline collections and sub-tree values differ in
  // length.
  LeafPageReader reader(page, fixed_key_width, std::nullopt);
  for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
    auto entry = reader.entry(i);
    if (!entry) {
      return std::unexpected(
          detail::page_corrupted("Leaf", page_number, fmt::format("Bad offsets of pair {}", i)));
    }
    Bytes value = entry->second;
    // An empty value is not skipped; it falls through to the header parser, which rejects it as
    // too short.
    if (!value.empty() && value[0] == SUBTREE_TAG_INLINE) continue;
    auto root = subtree_header_from_bytes(value);
    if (!root) return std::unexpected(root.error());
    roots.push_back(*root);
  }
  return roots;
}

// The views the engine and the program use, instantiated once here over the page manager.
template class Btree<AllocatorStateKeyType, BytesType>;
template class Btree<SavepointIdType, SerializedSavepointType>;
template class Btree<StrType, StoredDefinitionBytesType>;
template class Btree<UnitType, SavepointIdType>;
template class Btree<StrType, StrType>;
template class Btree<StrType, U64Type>;
template class Btree<U64Type, StrType>;

template std::expected<u128, StorageError> finalize_dirty_checksums(PageManager&, PageNumber, Width,
                                                                    Width);
// The depth parameter has to be spelled out here, since a default argument is not part of a
// function's type.
template std::expected<void, StorageError> finalize_dirty_checksums_with_subtrees(PageManager&,
                                                                                  PageNumber, Width,
                                                                                  Width,
                                                                                  std::size_t);
template std::expected<bool, StorageError> verify_tree_checksum(PageManager&, PageNumber, u128,
                                                                Width, Width);

}  // namespace zorv
