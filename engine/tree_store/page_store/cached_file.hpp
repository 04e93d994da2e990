#pragma once

// The page cache: the only path between the engine and its backend once the database is open.
//
// Two caches of whole pages, keyed by file offset:
// - a read cache of committed page images in 131 shards (shard = offset % 131), each under its
//   own reader-writer lock, with a lock-free index over them (page_table.hpp) that serves hits;
// - one write buffer of pages handed out for writing and not yet written back. An entry whose
//   value is empty is handed out as a `WritablePage` right now.
// Both have byte budgets. Large pages (each holding one long value) share a small part of the
// read cache's budget: beyond it they are written and read around the read cache, so that one
// big commit or read does not keep its pages resident long after it is done. Lock order: the
// write-buffer mutex may be held while one shard lock is taken; never two shard locks at once.
//
// Sticky failure: after one failed backend call every later write, sync, length change and
// uncached read fails at once with `PreviousIo`; the database has to be reopened to write
// again. Page fetches (`read`, `read_head`) still reach the backend, so that read transactions
// go on serving the last commit while writes fail (a full disk); their own failures set the
// flag too.
//
// Stable page images: `write` hands out a private copy of a page's buffer when any `PageRef`
// still holds that buffer, so a `PageRef` (and a value guard built on one) never sees its bytes
// change through a later in-place edit.
//
// Damaged page numbers can make a request disagree with a cached copy (another length at the
// same offset, or a page that is handed out right now); such requests fail with `Corrupted`
// ("cache inconsistency ...") instead of stopping the engine.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "engine/error.hpp"
#include "engine/file_backend.hpp"
#include "engine/tree_store/page_store/base.hpp"
#include "engine/tree_store/page_store/lru_cache.hpp"
#include "engine/tree_store/page_store/page_table.hpp"

namespace zorv {

inline constexpr std::size_t READ_CACHE_SHARDS = 131;
// Pages longer than this are large.
inline constexpr std::uint64_t LARGE_PAGE_BYTES = std::uint64_t{64} << 10;
// The most bytes of large pages the read cache keeps: this, or a sixteenth of its budget if less.
inline constexpr std::uint64_t LARGE_PAGES_CACHE_LIMIT = std::uint64_t{16} << 20;

// "cache inconsistency {requested} != {cached} for offset {offset}"
StorageError cache_inconsistency(std::uint64_t requested, std::uint64_t cached,
                                 std::uint64_t offset);

struct WriteBuffer {
  std::mutex mutex;
  LruCache<std::optional<SharedPageBuffer>> cache;
};

class CachedFile {
 public:
  // `lend_read_budget`: the write buffer may also use the part of the read-cache budget that the
  // read cache leaves unused (the database does this, so that a transaction that fits in memory
  // is written once, at its commit); the read cache then keeps within what is left to it.
  CachedFile(std::unique_ptr<Backend> backend, std::uint64_t page_size,
             std::uint64_t read_cache_limit, std::uint64_t write_buffer_limit,
             bool lend_read_budget = false);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  std::uint64_t page_size() const { return page_size_; }

  // The backend's length.
  std::expected<std::uint64_t, StorageError> raw_file_len();
  // Bytes straight from the backend; no cache is touched.
  std::expected<std::vector<std::uint8_t>, StorageError> read_uncached(std::uint64_t offset,
                                                                       std::uint64_t len);

  // The page fetch: the write buffer first (unless `known_clean`), then the read cache, then the
  // backend (the page is then added to the read cache).
  std::expected<PageRef, StorageError> read(std::uint64_t offset, std::uint64_t len,
                                            bool known_clean, PageNumber page_number);

  // The first `head_len` bytes of the page, for a caller that needs only its start: the whole
  // page when a cache holds it (or `head_len` covers it), else a buffer of just those bytes read
  // from the backend and not cached. Spares reading a long value that is only to be replaced.
  std::expected<PageRef, StorageError> read_head(std::uint64_t offset, std::uint64_t len,
                                                 std::uint64_t head_len, PageNumber page_number);

  // Committed pages borrowed without a reference each (read transactions): under a pin from
  // `pin_reads`, `borrow` gives the read cache's buffer of the page, alive and unchanged while
  // the pin lives, or null when the page is not cached that way (the caller then uses `read`).
  // A cached copy of another length fails as `read` does.
  PageTable::Pin pin_reads() { return table_.pin(); }
  std::expected<PageBuffer*, StorageError> borrow(std::uint64_t offset, std::uint64_t len,
                                                  const PageTable::Pin& pin) {
    if (!table_.covers(offset)) return nullptr;
    PageBuffer* buffer = table_.load(offset, pin);
    if (buffer != nullptr && buffer->bytes.size() != len) {
      return std::unexpected(cache_inconsistency(len, buffer->bytes.size(), offset));
    }
    return buffer;
  }

  // Hands out the page at `offset` for writing. `overwrite` means the caller fills every byte,
  // so an uncached page is not read from the file (it starts as zeros).
  std::expected<WritablePage, StorageError> write(std::uint64_t offset, std::uint64_t len,
                                                  bool overwrite);

  // Same, but the page always starts as zeros, whatever copy the caches hold.
  std::expected<WritablePage, StorageError> write_zeroed(std::uint64_t offset, std::uint64_t len);

  // Drops the read-cache copy of the page.
  void invalidate(std::uint64_t offset, std::uint64_t len);
  // Drops the pending write of the page without writing it. Fails with `Corrupted` when the page
  // is handed out right now (only a damaged page number can ask for that).
  std::expected<void, StorageError> cancel_pending_write(std::uint64_t offset);

  // Writes every pending page back (no sync) and moves the pages into the read cache.
  std::expected<void, StorageError> flush_write_buffer();
  // flush_write_buffer, then the backend's sync.
  std::expected<void, StorageError> flush(bool eventual);
  // The backend's sync alone, under the failure guard.
  std::expected<void, StorageError> sync_data(bool eventual);
  void clear_read_cache();
  // Drops the read-cache copies of pages past `len`, then the backend's set_len. Pending
  // writes stay.
  std::expected<void, StorageError> set_len(std::uint64_t len);

  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }

  // For tests and diagnostics.
  std::uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  // The part of read_cache_bytes held by large pages.
  std::uint64_t large_read_cache_bytes() const { return large_cache_bytes_.load(); }
  std::uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  bool in_read_cache(std::uint64_t offset) const;
  bool in_write_buffer(std::uint64_t offset) const;

  // Like read_uncached, into the caller's buffer (large reads reuse one buffer).
  std::expected<void, StorageError> read_uncached_into(std::uint64_t offset,
                                                       std::span<std::uint8_t> out);

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    LruCache<SharedPageBuffer> cache;
  };

  // The page from the write buffer (unless `known_clean`) or the read cache; none on a miss.
  std::expected<std::optional<PageRef>, StorageError> cached(std::uint64_t offset,
                                                             std::uint64_t len, bool known_clean,
                                                             PageNumber page_number);

  enum class Fill { Current, Overwrite, Zeros };
  std::expected<WritablePage, StorageError> write_page(std::uint64_t offset, std::uint64_t len,
                                                       Fill fill);

  struct PendingPage {
    std::uint64_t offset;
    const PageBuffer* buffer;
  };
  // Writes the pages to the backend, sorted by offset, adjacent ones in one call. Write-buffer
  // mutex held.
  std::expected<void, StorageError> write_coalesced(std::vector<PendingPage>& pages);

  // Read-cache changes that keep the page table in step; the shard's lock is held.
  std::optional<SharedPageBuffer> cache_insert(Shard& shard, std::uint64_t offset,
                                               SharedPageBuffer buffer);
  std::optional<SharedPageBuffer> cache_remove(Shard& shard, std::uint64_t offset);
  // Evicts one page, honouring the second chance of pages hit through the table.
  std::optional<SharedPageBuffer> cache_evict(Shard& shard);
  // Counts a page leaving the read cache in the large pages' share.
  void count_removed(const SharedPageBuffer& buffer);
  // Whether a page of `len` bytes may enter the read cache: small ones always, large ones while
  // their share has room.
  bool admits(std::uint64_t len) const;

  // The write buffer's budget now, and the bytes it has taken from the read cache's.
  std::uint64_t write_budget() const;
  std::uint64_t borrowed_read_budget() const;

  Shard& shard_for(std::uint64_t offset) { return shards_[offset % READ_CACHE_SHARDS]; }
  const Shard& shard_for(std::uint64_t offset) const { return shards_[offset % READ_CACHE_SHARDS]; }

  std::unique_ptr<Backend> backend_;
  std::uint64_t page_size_;
  std::array<Shard, READ_CACHE_SHARDS> shards_;
  std::uint64_t read_cache_limit_;
  std::atomic<std::uint64_t> read_cache_bytes_{0};
  std::uint64_t large_cache_limit_;
  std::atomic<std::uint64_t> large_cache_bytes_{0};
  std::shared_ptr<WriteBuffer> write_buffer_;
  std::uint64_t write_buffer_limit_;
  std::atomic<std::uint64_t> write_buffer_bytes_{0};
  bool lend_read_budget_;
  std::atomic<bool> io_failed_{false};
  std::vector<std::span<const std::uint8_t>> write_pieces_;  // under the write-buffer mutex
  PageTable table_;
};

}  // namespace zorv
