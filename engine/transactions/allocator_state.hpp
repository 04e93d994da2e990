#pragma once

// The stored allocator state: a quick-repair commit (the close's) writes a snapshot of every
// region allocator and the region free index into the system table `allocator_state`, so that
// the next open can load it instead of repairing.

#include <cstdint>
#include <expected>
#include <optional>

#include "engine/error.hpp"
#include "engine/transactions.hpp"

namespace zorv {

// The quick-repair branch of the durable commit; caller holds `system_mutex`.
std::expected<void, StorageError> write_allocator_state(WriteTransactionState& st,
                                                        std::uint64_t& legacy_counter,
                                                        std::uint64_t& system_counter);

// Records the transaction's freed pages (the durable commit's step, shared with the
// quick-repair loop and the non-durable commit).
std::expected<void, StorageError> store_freed_pages(WriteTransactionState& st,
                                                    std::uint64_t& legacy_counter,
                                                    std::uint64_t& system_counter, bool fold);

// Whether the last commit left a usable stored state; the root of `allocator_state` when so.
std::expected<std::optional<std::optional<TreeRoot>>, StorageError> has_valid_allocator_state(
    const SharedPageManager& mem);

// Loads the stored state into the page manager's allocators (open).
std::expected<void, StorageError> restore_allocators(const SharedPageManager& mem,
                                                     std::optional<TreeRoot> table_root);

}  // namespace zorv
