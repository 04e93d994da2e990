#include "engine/tree_store/page_store/cached_file.hpp"

#include <algorithm>
#include <type_traits>

namespace zorv {

namespace {

// The most bytes one backend write of adjacent pending pages carries: enough to save nearly all
// syscalls, small enough that the kernel does not build huge page-cache folios that later
// scattered page rewrites would dirty whole.
constexpr std::uint64_t MAX_COALESCED_WRITE = std::uint64_t{256} << 10;

// Runs one backend call under the sticky failure flag: after a failure nothing reaches the
// backend any more.
template <class F>
auto guarded(std::atomic<bool>& io_failed, F&& call)
    -> std::expected<typename std::invoke_result_t<F>::value_type, StorageError> {
  using T = typename std::invoke_result_t<F>::value_type;
  if (io_failed.load(std::memory_order_acquire)) {
    return std::unexpected(StorageError::previous_io());
  }
  auto result = call();
  if (!result) {
    io_failed.store(true, std::memory_order_release);
    return std::unexpected(StorageError::io(std::move(result.error())));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A page read for a transaction: it still reaches the backend after a failure, since the pages
// of the last commit are as good as they were (a failed write or sync only touched pages that
// no commit reaches yet), but its own failure sets the flag like any other.
std::expected<void, StorageError> guarded_read(std::atomic<bool>& io_failed, Backend& backend,
                                               std::uint64_t offset, std::span<std::uint8_t> out) {
  auto result = backend.read_into(offset, out);
  if (!result) {
    io_failed.store(true, std::memory_order_release);
    return std::unexpected(StorageError::io(std::move(result.error())));
  }
  return {};
}

// A buffer that no handle shares: the same one when only the caller holds it, else a copy, so
// that existing `PageRef`s keep their bytes.
SharedPageBuffer unshared(SharedPageBuffer buffer) {
  if (buffer.use_count() <= 1) return buffer;
  return copy_page_buffer(*buffer);
}

// A zero-filled buffer of the same length: the same one when only the caller holds it.
SharedPageBuffer zeroed(SharedPageBuffer buffer) {
  if (buffer.use_count() > 1) return make_page_buffer(buffer->bytes.size());
  std::fill(buffer->bytes.begin(), buffer->bytes.end(), 0);
  return buffer;
}

StorageError handed_out(std::uint64_t offset) {
  return StorageError::corrupted(
      fmt::format("cache inconsistency: page at offset {} is being written", offset));
}

void check_aligned(std::uint64_t offset, std::uint64_t page_size) {
  engine_assert(offset % page_size == 0, "page offset is not a multiple of the page size");
}

}  // namespace

std::expected<void, StorageError> CachedFile::write_coalesced(std::vector<PendingPage>& pages) {
  std::sort(pages.begin(), pages.end(),
            [](const PendingPage& a, const PendingPage& b) { return a.offset < b.offset; });
  // One backend write per run of adjacent pages: a syscall costs far more than the page's work.
  std::size_t i = 0;
  while (i < pages.size()) {
    std::size_t end = i + 1;
    std::uint64_t run_len = pages[i].buffer->bytes.size();
    while (end < pages.size() && pages[end].offset == pages[i].offset + run_len &&
           run_len + pages[end].buffer->bytes.size() <= MAX_COALESCED_WRITE) {
      run_len += pages[end].buffer->bytes.size();
      ++end;
    }
    write_pieces_.clear();
    for (std::size_t k = i; k < end; ++k) write_pieces_.push_back(pages[k].buffer->bytes);
    auto written = guarded(io_failed_, [&] {
      return end - i == 1 ? backend_->write(pages[i].offset, write_pieces_[0])
                          : backend_->write_gather(pages[i].offset, write_pieces_);
    });
    if (!written) return std::unexpected(std::move(written.error()));
    i = end;
  }
  return {};
}

StorageError cache_inconsistency(std::uint64_t requested, std::uint64_t cached,
                                 std::uint64_t offset) {
  return StorageError::corrupted(
      fmt::format("cache inconsistency {} != {} for offset {}", requested, cached, offset));
}

CachedFile::CachedFile(std::unique_ptr<Backend> backend, std::uint64_t page_size,
                       std::uint64_t read_cache_limit, std::uint64_t write_buffer_limit,
                       bool lend_read_budget)
    : backend_(std::move(backend)),
      page_size_(page_size),
      read_cache_limit_(read_cache_limit),
      large_cache_limit_(std::min(LARGE_PAGES_CACHE_LIMIT, read_cache_limit / 16)),
      write_buffer_(std::make_shared<WriteBuffer>()),
      write_buffer_limit_(write_buffer_limit),
      lend_read_budget_(lend_read_budget),
      table_(page_size, read_cache_limit) {
  engine_assert(page_size_ > 0, "page size is zero");
}

std::uint64_t CachedFile::write_budget() const {
  if (!lend_read_budget_) return write_buffer_limit_;
  const std::uint64_t used = read_cache_bytes_.load(std::memory_order_relaxed);
  return write_buffer_limit_ + (used < read_cache_limit_ ? read_cache_limit_ - used : 0);
}

std::uint64_t CachedFile::borrowed_read_budget() const {
  if (!lend_read_budget_) return 0;
  const std::uint64_t pending = write_buffer_bytes_.load(std::memory_order_relaxed);
  return pending > write_buffer_limit_ ? pending - write_buffer_limit_ : 0;
}

std::expected<std::uint64_t, StorageError> CachedFile::raw_file_len() {
  return guarded(io_failed_, [&] { return backend_->len(); });
}

std::expected<std::vector<std::uint8_t>, StorageError> CachedFile::read_uncached(
    std::uint64_t offset, std::uint64_t len) {
  return guarded(io_failed_, [&] { return backend_->read(offset, len); });
}

std::expected<std::optional<PageRef>, StorageError> CachedFile::cached(std::uint64_t offset,
                                                                       std::uint64_t len,
                                                                       bool known_clean,
                                                                       PageNumber page_number) {
  if (!known_clean) {
    std::lock_guard lock(write_buffer_->mutex);
    if (auto* pending = write_buffer_->cache.get_mut(offset)) {
      if (!pending->has_value()) return std::unexpected(handed_out(offset));
      const SharedPageBuffer& buffer = **pending;
      if (buffer->bytes.size() != len) {
        return std::unexpected(cache_inconsistency(len, buffer->bytes.size(), offset));
      }
      return PageRef(buffer, page_number);
    }
  }

  Shard& shard = shard_for(offset);
  bool known_absent = false;
  if (table_.covers(offset)) {
    SharedPageBuffer hit;
    switch (table_.find(offset, hit)) {
      case PageTable::Lookup::Hit:
        if (hit->bytes.size() != len) {
          return std::unexpected(cache_inconsistency(len, hit->bytes.size(), offset));
        }
        return PageRef(std::move(hit), page_number);
      case PageTable::Lookup::Miss:
        known_absent = true;
        break;
      case PageTable::Lookup::Busy:
        break;
    }
  }
  if (!known_absent) {
    std::shared_lock lock(shard.lock);
    if (const SharedPageBuffer* cached = shard.cache.get(offset)) {
      if ((*cached)->bytes.size() != len) {
        return std::unexpected(cache_inconsistency(len, (*cached)->bytes.size(), offset));
      }
      return PageRef(*cached, page_number);
    }
  }
  return std::nullopt;
}

std::expected<PageRef, StorageError> CachedFile::read(std::uint64_t offset, std::uint64_t len,
                                                      bool known_clean, PageNumber page_number) {
  auto hit = cached(offset, len, known_clean, page_number);
  if (!hit) return std::unexpected(std::move(hit.error()));
  if (*hit) return std::move(**hit);

  Shard& shard = shard_for(offset);
  SharedPageBuffer buffer = make_uninitialized_page_buffer(len);
  auto filled = guarded_read(io_failed_, *backend_, offset, buffer->bytes);
  if (!filled) return std::unexpected(std::move(filled.error()));
  if (!admits(len)) return PageRef(std::move(buffer), page_number);

  std::uint64_t before = read_cache_bytes_.fetch_add(len);
  std::unique_lock lock(shard.lock);
  if (auto replaced = cache_insert(shard, offset, buffer)) {
    // Another reader cached the same page meanwhile.
    before = read_cache_bytes_.fetch_sub((*replaced)->bytes.size());
  }
  if (len > 0 && before + len + borrowed_read_budget() > read_cache_limit_) {
    // Free about as much as was added, from this shard only; the new page itself may go.
    std::uint64_t removed = 0;
    while (removed < len) {
      auto victim = cache_evict(shard);
      if (!victim) break;
      removed += (*victim)->bytes.size();
    }
    read_cache_bytes_.fetch_sub(removed);
  }
  return PageRef(std::move(buffer), page_number);
}

std::expected<PageRef, StorageError> CachedFile::read_head(std::uint64_t offset, std::uint64_t len,
                                                           std::uint64_t head_len,
                                                           PageNumber page_number) {
  if (head_len >= len) return read(offset, len, false, page_number);
  auto hit = cached(offset, len, false, page_number);
  if (!hit) return std::unexpected(std::move(hit.error()));
  if (*hit) return std::move(**hit);
  // A part of a page is never cached: the caches hold whole pages only.
  SharedPageBuffer buffer = make_uninitialized_page_buffer(head_len);
  auto filled = guarded_read(io_failed_, *backend_, offset, buffer->bytes);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return PageRef(std::move(buffer), page_number);
}

bool CachedFile::admits(std::uint64_t len) const {
  return len <= LARGE_PAGE_BYTES ||
         large_cache_bytes_.load(std::memory_order_relaxed) + len <= large_cache_limit_;
}

void CachedFile::count_removed(const SharedPageBuffer& buffer) {
  if (buffer->bytes.size() > LARGE_PAGE_BYTES) large_cache_bytes_.fetch_sub(buffer->bytes.size());
}

std::optional<SharedPageBuffer> CachedFile::cache_insert(Shard& shard, std::uint64_t offset,
                                                         SharedPageBuffer buffer) {
  if (buffer->bytes.size() > LARGE_PAGE_BYTES) large_cache_bytes_.fetch_add(buffer->bytes.size());
  std::optional<SharedPageBuffer> replaced;
  if (!table_.covers(offset)) {
    replaced = shard.cache.insert(offset, std::move(buffer));
  } else {
    table_.publish(offset, buffer);
    replaced = shard.cache.insert(offset, std::move(buffer));
    if (replaced) table_.unpublish(offset, *replaced);
  }
  if (replaced) count_removed(*replaced);
  return replaced;
}

std::optional<SharedPageBuffer> CachedFile::cache_remove(Shard& shard, std::uint64_t offset) {
  auto removed = shard.cache.remove(offset);
  if (removed) {
    count_removed(*removed);
    if (table_.covers(offset)) table_.unpublish(offset, *removed);
  }
  return removed;
}

std::optional<SharedPageBuffer> CachedFile::cache_evict(Shard& shard) {
  // Readers mark pages without the shard's lock; one pass over the shard bounds the spared ones.
  std::size_t spared = 0;
  const std::size_t max_spared = shard.cache.len();
  while (auto victim = shard.cache.pop_lowest_priority()) {
    const std::uint64_t offset = victim->first;
    SharedPageBuffer& buffer = victim->second;
    // Hits through the table mark the buffer, not the entry: the same second chance.
    if (buffer->referenced.exchange(false, std::memory_order_relaxed) && spared++ < max_spared) {
      shard.cache.insert(offset, std::move(buffer));
      continue;
    }
    count_removed(buffer);
    if (table_.covers(offset)) table_.unpublish(offset, buffer);
    return std::move(buffer);
  }
  return std::nullopt;
}

std::expected<WritablePage, StorageError> CachedFile::write(std::uint64_t offset, std::uint64_t len,
                                                            bool overwrite) {
  return write_page(offset, len, overwrite ? Fill::Overwrite : Fill::Current);
}

std::expected<WritablePage, StorageError> CachedFile::write_zeroed(std::uint64_t offset,
                                                                   std::uint64_t len) {
  return write_page(offset, len, Fill::Zeros);
}

std::expected<WritablePage, StorageError> CachedFile::write_page(std::uint64_t offset,
                                                                 std::uint64_t len, Fill fill) {
  check_aligned(offset, page_size_);
  std::lock_guard lock(write_buffer_->mutex);
  auto& pending = write_buffer_->cache;

  // A pending page is never in the read cache as well (flushing moves pages from here to
  // there), so the common case of a page edited again needs no shard lock.
  if (auto* entry = pending.get_mut(offset)) {
    if (!entry->has_value()) return std::unexpected(handed_out(offset));
    std::uint64_t pending_len = (**entry)->bytes.size();
    if (pending_len != len) return std::unexpected(cache_inconsistency(len, pending_len, offset));
    SharedPageBuffer buffer = std::move(**entry);
    *entry = std::nullopt;
    buffer = fill == Fill::Zeros ? zeroed(std::move(buffer)) : unshared(std::move(buffer));
    return WritablePage(write_buffer_, std::move(buffer), offset);
  }

  std::optional<SharedPageBuffer> candidate;
  {
    Shard& shard = shard_for(offset);
    std::unique_lock shard_lock(shard.lock);
    candidate = cache_remove(shard, offset);
  }
  if (candidate) {
    std::uint64_t cached_len = (*candidate)->bytes.size();
    read_cache_bytes_.fetch_sub(cached_len);
    if (cached_len != len) return std::unexpected(cache_inconsistency(len, cached_len, offset));
  }

  std::uint64_t before = write_buffer_bytes_.fetch_add(len);
  const std::uint64_t budget = write_budget();
  if (len > 0 && before + len > budget) {
    // Write pending pages back until the new page's length is covered, in one batch of a
    // sixteenth of the budget so that adjacent pages share a write. Pages handed out right now
    // cannot go; after as many attempts as there are entries, give up and go over budget.
    const std::uint64_t wanted = std::max(len, write_buffer_limit_ / 16);
    std::vector<PendingPage> victims;
    std::vector<SharedPageBuffer> victim_buffers;
    std::uint64_t removed = 0;
    const std::size_t n = pending.len();
    std::size_t attempts = 0;
    while (removed < wanted && attempts < n) {
      auto victim = pending.pop_lowest_priority();
      if (!victim) break;
      ++attempts;
      if (!victim->second.has_value()) {
        pending.insert(victim->first, std::nullopt);
        continue;
      }
      removed += (*victim->second)->bytes.size();
      victims.push_back({victim->first, victim->second->get()});
      victim_buffers.push_back(std::move(*victim->second));
    }
    auto written = write_coalesced(victims);
    if (!written) {
      // Every victim stays pending; those already written are written again later.
      for (std::size_t k = 0; k < victims.size(); ++k) {
        pending.insert(victims[k].offset, std::move(victim_buffers[k]));
      }
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(std::move(written.error()));
    }
    write_buffer_bytes_.fetch_sub(removed);
  }

  SharedPageBuffer image;
  if (candidate) {
    image = fill == Fill::Zeros ? zeroed(std::move(*candidate)) : unshared(std::move(*candidate));
  } else if (fill == Fill::Current) {
    image = make_uninitialized_page_buffer(len);
    auto filled = guarded(io_failed_, [&] { return backend_->read_into(offset, image->bytes); });
    if (!filled) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(std::move(filled.error()));
    }
  } else {
    image = make_page_buffer(len);
  }

  auto replaced = pending.insert(offset, std::nullopt);
  engine_assert(!replaced.has_value(), "write-buffer entry appeared while locked");
  // Marks the entry used: a fresh page survives one eviction pass.
  (void)pending.get_mut(offset);
  return WritablePage(write_buffer_, std::move(image), offset);
}

void CachedFile::invalidate(std::uint64_t offset, std::uint64_t /*len*/) {
  Shard& shard = shard_for(offset);
  std::unique_lock lock(shard.lock);
  if (auto removed = cache_remove(shard, offset)) {
    // The copy's own length keeps the counter right even if a damaged page number asked with
    // another one.
    read_cache_bytes_.fetch_sub((*removed)->bytes.size());
  }
}

std::expected<void, StorageError> CachedFile::cancel_pending_write(std::uint64_t offset) {
  check_aligned(offset, page_size_);
  std::lock_guard lock(write_buffer_->mutex);
  auto& pending = write_buffer_->cache;
  const auto* entry = pending.peek(offset);
  if (entry == nullptr) return {};
  if (!entry->has_value()) return std::unexpected(handed_out(offset));
  auto removed = pending.remove(offset);
  write_buffer_bytes_.fetch_sub((**removed)->bytes.size());
  return {};
}

std::expected<void, StorageError> CachedFile::flush_write_buffer() {
  std::lock_guard lock(write_buffer_->mutex);
  auto& pending = write_buffer_->cache;

  std::vector<PendingPage> pages;
  pages.reserve(pending.len());
  pending.for_each([&](std::uint64_t offset, std::optional<SharedPageBuffer>& value) {
    if (!value.has_value()) internal_error("flushing a page that is handed out");
    pages.push_back({offset, value->get()});
  });
  if (auto written = write_coalesced(pages); !written) return written;

  bool full = false;
  pending.for_each([&](std::uint64_t offset, std::optional<SharedPageBuffer>& value) {
    if (full) return;
    std::uint64_t len = (*value)->bytes.size();
    // Written around the read cache: freed with the write buffer below.
    if (!admits(len)) return;
    std::uint64_t before = read_cache_bytes_.fetch_add(len);
    if (before + len > read_cache_limit_) {
      read_cache_bytes_.fetch_sub(len);
      full = true;
      return;
    }
    Shard& shard = shard_for(offset);
    std::unique_lock shard_lock(shard.lock);
    if (auto replaced = cache_insert(shard, offset, std::move(*value))) {
      read_cache_bytes_.fetch_sub((*replaced)->bytes.size());
    }
  });

  write_buffer_bytes_.store(0);
  pending.clear();
  table_.reclaim();
  return {};
}

std::expected<void, StorageError> CachedFile::flush(bool eventual) {
  auto flushed = flush_write_buffer();
  if (!flushed) return flushed;
  return sync_data(eventual);
}

std::expected<void, StorageError> CachedFile::sync_data(bool eventual) {
  return guarded(io_failed_, [&] { return backend_->sync_data(eventual); });
}

void CachedFile::clear_read_cache() {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    while (auto victim = shard.cache.pop_lowest_priority()) {
      read_cache_bytes_.fetch_sub(victim->second->bytes.size());
      count_removed(victim->second);
      if (table_.covers(victim->first)) table_.unpublish(victim->first, victim->second);
    }
  }
  table_.reclaim();
}

std::expected<void, StorageError> CachedFile::set_len(std::uint64_t len) {
  // Growing keeps every cached page valid; a cut drops the pages that reach past the new end,
  // which would read back as zeros should the file grow again.
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    shard.cache.remove_if(
        [&](std::uint64_t offset, const SharedPageBuffer& page) {
          return offset + page->bytes.size() > len;
        },
        [&](std::uint64_t offset, const SharedPageBuffer& page) {
          read_cache_bytes_.fetch_sub(page->bytes.size());
          count_removed(page);
          if (table_.covers(offset)) table_.unpublish(offset, page);
        });
  }
  return guarded(io_failed_, [&] { return backend_->set_len(len); });
}

bool CachedFile::in_read_cache(std::uint64_t offset) const {
  const Shard& shard = shard_for(offset);
  std::shared_lock lock(shard.lock);
  return shard.cache.contains(offset);
}

bool CachedFile::in_write_buffer(std::uint64_t offset) const {
  std::lock_guard lock(write_buffer_->mutex);
  return write_buffer_->cache.contains(offset);
}

std::expected<void, StorageError> CachedFile::read_uncached_into(std::uint64_t offset,
                                                                 std::span<std::uint8_t> out) {
  return guarded(io_failed_, [&] { return backend_->read_into(offset, out); });
}

}  // namespace zorv
