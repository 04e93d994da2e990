#include "engine/tree_store/btree_mutator.hpp"

namespace zorv {

// Every key and value type pair the engine and the store keep in a tree.
template class BtreeMutator<U64Type, StrType>;                    // outbox, sync_log
template class BtreeMutator<StrType, StrType>;                    // cache, ids_locais
template class BtreeMutator<StrType, U64Type>;                    // meta
template class BtreeMutator<StrType, StoredDefinitionBytesType>;  // table catalogues
template class BtreeMutator<AllocatorStateKeyType, BytesType>;    // allocator_state
template class BtreeMutator<TransactionIdWithPaginationType,
                            PageListType>;                              // page lists, freed tree
template class BtreeMutator<SavepointIdType, SerializedSavepointType>;  // persistent_savepoints
template class BtreeMutator<UnitType, SavepointIdType>;                 // next_savepoint_id

}  // namespace zorv
