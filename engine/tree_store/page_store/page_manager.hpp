#pragma once

// The transactional page memory of one open database file.
//
// The page manager hands out pages (2^order database pages, order 0..20, from the buddy
// allocator of one region, growing the file when no region has room), remembers which pages were
// allocated since the last commit ("uncommitted": no committed tree and no reader can see them,
// so B-tree writers may edit them in place and free them at once), frees pages, rolls back the
// uncommitted pages of an aborted transaction, gives page access through the page cache, and
// owns the in-memory file header with its two commit slots (durable and non-durable commits,
// the recovery flag, the end of repair, close).
//
// One per open database, shared by reference count (`SharedPageManager`) between the database,
// its transactions and tree handles. Only the one live write transaction allocates and frees;
// readers fetch pages and read the latest commit's roots. Closing happens when the last
// reference goes.
//
// Locks: `state` (header and allocators) before the uncommitted set, never the other way round;
// the page cache's locks are taken inside `state`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/base.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"

namespace zorv {

struct PageManagerState;  // header and allocators, behind the `state` lock

class PageManager {
 public:
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;
  // Runs `close`.
  ~PageManager();

  std::uint32_t page_size() const { return page_size_; }
  std::uint8_t file_format() const { return file_format_; }

  // --- Pages -----------------------------------------------------------------------------------

  // A new page of at least `size` bytes (size <= page_size << 20), zero-filled or holding what
  // the cache still had for it; the caller writes every byte it uses. Transactional pages are
  // uncommitted until the next commit. The page number travels with the handle.
  std::expected<WritablePage, StorageError> allocate(std::uint64_t size, bool transactional);
  // Frees the page now, committed or not. `tracker` is locked by the caller. Fails with
  // `Corrupted` for a page number that no allocation made (only damaged trees name one).
  std::expected<void, StorageError> free(PageNumber page, PageTracker& tracker);
  // Frees the page only if it is uncommitted; tells whether it did.
  std::expected<bool, StorageError> free_if_uncommitted(PageNumber page, PageTracker& tracker);
  bool uncommitted(PageNumber page) const;
  // Frees every uncommitted page and forgets their cached and pending copies (abort).
  void rollback_uncommitted_writes();
  // Records the page as allocated in its region's allocator, nothing else (repair). Fails with
  // `Corrupted` when the page lies outside the allocators or overlaps allocated pages.
  std::expected<void, StorageError> mark_page_allocated(PageNumber page);

  // The page's current image. `known_clean`: the page belongs to a committed tree seen through
  // a read transaction, so the write buffer is skipped. A page number outside the file's layout
  // gives `Corrupted`.
  std::expected<PageRef, StorageError> get_page(PageNumber page, bool known_clean = false);
  // A writable handle on an uncommitted page, holding its current bytes. Existing `PageRef`s of
  // the page keep their own bytes (see base.hpp).
  std::expected<WritablePage, StorageError> get_page_mut(PageNumber page);

  // --- Latest commit and flags -------------------------------------------------------------------

  // The latest commit is the primary slot, or the secondary one after a non-durable commit.
  std::optional<TreeRoot> get_data_root() const;
  std::optional<TreeRoot> get_system_root() const;
  std::optional<TreeRoot> get_freed_root() const;
  std::expected<std::uint64_t, StorageError> get_last_committed_transaction_id() const;
  bool two_phase_commit_flag() const;

  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  void set_needs_recovery(bool value) { needs_recovery_.store(value, std::memory_order_release); }

  CachedFile& storage() { return *storage_; }

 private:
  PageManager() = default;

  std::unique_ptr<CachedFile> storage_;
  std::unique_ptr<PageManagerState> state_;
  mutable std::mutex state_mutex_;
  mutable std::mutex uncommitted_mutex_;
  std::unordered_set<PageNumber> allocated_since_commit_;
  std::uint64_t region_size_ = 0;
  std::uint64_t region_header_size_ = 0;
  std::uint32_t page_size_ = 0;
  std::atomic<bool> needs_recovery_{false};
  bool read_from_secondary_ = false;  // under state_mutex_
  std::uint8_t file_format_ = 0;
};

using SharedPageManager = std::shared_ptr<PageManager>;

}  // namespace zorv
