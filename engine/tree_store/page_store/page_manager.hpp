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

#include "engine/error.hpp"
#include "engine/tree_store/page_store/base.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/page_set.hpp"
#include "engine/tree_store/page_store/page_tracker.hpp"
#include "engine/tree_store/page_store/region.hpp"

namespace zorv {

// The header and the free-space bookkeeping, always changed together under one lock.
struct PageManagerState {
  FileHeader header;
  RegionAllocators allocators;
};

class PageManager;
using SharedPageManager = std::shared_ptr<PageManager>;

class PageManager {
 public:
  // Built by the database open: the page cache over the opened, locked file; the header read
  // from the file (or that of a new file); the allocators; whether the file needs repair. The
  // file format is the primary slot's version.
  static SharedPageManager create(std::unique_ptr<CachedFile> storage, FileHeader header,
                                  RegionAllocators allocators, bool needs_recovery);

  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;
  // Runs `close`.
  ~PageManager();

  std::uint32_t page_size() const { return page_size_; }
  std::uint8_t file_format() const { return file_format_; }

  // --- Pages -----------------------------------------------------------------------------------

  // A new page of at least `size` bytes (size <= page_size << 20), zero-filled. Transactional pages
  // are uncommitted until the next commit (the B-tree builders pass true; only the region free
  // index page is allocated with false). The page number travels with the handle. A failure
  // after the block was taken leaves it allocated (and uncommitted), so a rollback frees it.
  std::expected<WritablePage, StorageError> allocate(std::uint64_t size, bool transactional = true);
  // Frees the page now, committed or not. `tracker` is locked by the caller. Fails with
  // `Corrupted` for a page number that no allocation made (only damaged trees name one).
  std::expected<void, StorageError> free(PageNumber page, PageTracker& tracker);
  // Frees the page only if it is uncommitted; tells whether it did.
  std::expected<bool, StorageError> free_if_uncommitted(PageNumber page, PageTracker& tracker);
  bool uncommitted(PageNumber page) const;
  // Frees every uncommitted page and forgets their cached and pending copies (abort). Must not
  // be called while `needs_recovery` is set.
  void rollback_uncommitted_writes();
  // Records the page as allocated in its region's allocator, nothing else (repair). Fails with
  // `Corrupted` when the page lies outside the allocators or overlaps allocated pages.
  std::expected<void, StorageError> mark_page_allocated(PageNumber page);

  // The page's current image. `known_clean`: the page belongs to a committed tree seen through
  // a read transaction, so the write buffer is skipped. A page number outside the file's layout
  // gives `Corrupted`.
  std::expected<PageRef, StorageError> get_page(PageNumber page, bool known_clean = false);
  // At least the first `head_len` bytes of the page (see CachedFile::read_head).
  std::expected<PageRef, StorageError> get_page_head(PageNumber page, std::uint64_t head_len);
  // A writable handle on an uncommitted page, holding its current bytes. Existing `PageRef`s of
  // the page keep their own bytes (see base.hpp).
  std::expected<WritablePage, StorageError> get_page_mut(PageNumber page);
  // Committed pages borrowed under a pin (CachedFile::borrow): null when the page is not cached
  // that way; a page number outside the file fails as in get_page.
  PageTable::Pin pin_reads() { return storage_->pin_reads(); }
  std::expected<PageBuffer*, StorageError> borrow_page(PageNumber page, const PageTable::Pin& pin);

  // --- Latest commit and flags -------------------------------------------------------------------

  // The latest commit is the primary slot, or the secondary one after a non-durable commit.
  std::optional<TreeRoot> get_data_root() const;
  std::optional<TreeRoot> get_system_root() const;
  std::optional<TreeRoot> get_freed_root() const;
  std::expected<std::uint64_t, StorageError> get_last_committed_transaction_id() const;
  // The transaction id of the last commit whose header sync succeeded (the primary slot in
  // memory: a commit that fails leaves it as it was).
  std::uint64_t durable_transaction_id() const;
  bool two_phase_commit_flag() const;

  // True when the file may disagree with memory, so that the next open must repair it. While
  // set, nothing is committed, rolled back or written at close.
  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  void set_needs_recovery(bool value) { needs_recovery_.store(value, std::memory_order_release); }

  // --- Header writes and commits ---------------------------------------------------------------

  // Stages the 320-byte header (with the magic) at offset 0 in the write buffer; nothing
  // reaches the file before the next flush.
  std::expected<void, StorageError> write_header(const FileHeader& header);
  // Sets `recovery_required` in the file: header write, flush and sync. Once, at open (an open
  // that repaired the file sets the flag in the header of its own commit instead).
  std::expected<void, StorageError> mark_recovery_required();
  // Makes a commit visible in memory only (the secondary slot), flushing pages without a sync.
  std::expected<void, StorageError> non_durable_commit(std::optional<TreeRoot> user_root,
                                                       std::optional<TreeRoot> system_root,
                                                       std::optional<TreeRoot> freed_root,
                                                       std::uint64_t transaction_id);
  // The durable commit: the new slot is written into the secondary slot and made primary, with
  // one synced header write, or two when `two_phase`. Cuts a free tail off the file after the
  // header is durable; a failure of that cut leaves the commit standing (it is reported through
  // `needs_recovery` and the page cache's failure flag, and the next open repairs the file).
  // Any earlier failure sets `needs_recovery` and is returned.
  std::expected<void, StorageError> commit(std::optional<TreeRoot> user_root,
                                           std::optional<TreeRoot> system_root,
                                           std::optional<TreeRoot> freed_root,
                                           std::uint64_t transaction_id, bool eventual,
                                           bool two_phase);
  // After a repair rebuilt the allocators: stores them (format 2) and syncs them, then clears
  // `recovery_required` in the file (a second header write and sync), and clears
  // `needs_recovery`. The file is marked in use until the region headers are durable.
  std::expected<void, StorageError> end_repair();
  // Reserves the page of the region free index again in its allocator (format 2), or a new page
  // when it is taken or too small, writing the header and syncing.
  std::expected<void, StorageError> reserve_region_index_page();
  // The clean close, run by the destructor: stores the allocators (format 2) and clears
  // `recovery_required` in the file. Writes nothing when `needs_recovery` is set; errors are
  // dropped (the next open then repairs the file).
  void close();

  // --- For open, repair and the stored allocator state -------------------------------------------

  // Exclusive access to the header and allocators. Do not call other page-manager operations
  // while holding it (they take the same lock).
  struct LockedState {
    std::unique_lock<std::mutex> lock;
    PageManagerState& state;
  };
  LockedState lock_state() { return {std::unique_lock(state_mutex_), state_}; }
  // Call after changing the layout through `lock_state` (keeps the page-number bounds check in
  // step); the lock must be held.
  void layout_changed(const PageManagerState& state);

  CachedFile& storage() { return *storage_; }

 private:
  PageManager() = default;

  struct PageSpan {
    std::uint64_t offset;
    std::uint64_t len;
  };
  // Where the page lies in the file, or `Corrupted` when it lies outside the layout.
  std::expected<PageSpan, StorageError> locate(PageNumber page) const;
  std::optional<PageNumber> allocate_in_regions(PageManagerState& state, std::uint8_t order);
  std::expected<void, StorageError> grow(PageManagerState& state, std::uint8_t order);
  std::expected<void, StorageError> free_page(PageNumber page, PageTracker& tracker);
  // Shrinks the trailing space when the last region's free tail allows it; the new layout, if
  // any.
  std::optional<FileLayout> shrink_trailing_space(PageManagerState& state);
  const CommitSlot& latest_slot() const;  // state lock held

  std::unique_ptr<CachedFile> storage_;
  mutable std::mutex state_mutex_;
  PageManagerState state_;
  mutable std::mutex uncommitted_mutex_;
  PageSet allocated_since_commit_;
  std::uint64_t region_size_ = 0;
  std::uint64_t region_header_size_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint32_t region_max_data_pages_ = 0;
  // Region count (high half) and data pages of the last region (low half) of the current
  // layout, for the lock-free bounds check of page fetches.
  std::atomic<std::uint64_t> layout_bounds_{0};
  std::atomic<bool> needs_recovery_{false};
  bool read_from_secondary_ = false;  // under state_mutex_
  std::uint8_t file_format_ = 0;
};

}  // namespace zorv
