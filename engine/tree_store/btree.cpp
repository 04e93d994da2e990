#include "engine/tree_store/btree.hpp"

namespace zorv {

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
template std::expected<bool, StorageError> verify_tree_checksum(PageManager&, PageNumber, u128,
                                                                Width, Width);

}  // namespace zorv
