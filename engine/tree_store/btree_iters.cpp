#include "engine/tree_store/btree_iters.hpp"

namespace zorv {

// The ranges the engine and the program walk, instantiated once here over the page manager.
template class RangeIterator<AllocatorStateKeyType, BytesType>;
template class RangeIterator<TransactionIdWithPaginationType, PageListType>;
template class RangeIterator<SavepointIdType, SerializedSavepointType>;
template class RangeIterator<StrType, StoredDefinitionBytesType>;
template class RangeIterator<StrType, StrType>;
template class RangeIterator<StrType, U64Type>;
template class RangeIterator<U64Type, StrType>;

}  // namespace zorv
