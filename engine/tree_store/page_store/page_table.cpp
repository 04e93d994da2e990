#include "engine/tree_store/page_store/page_table.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include "engine/error.hpp"

namespace zorv {

namespace {

// The reader slot a thread tried last; threads keep to one slot, so slots rarely collide.
thread_local std::size_t slot_hint = std::hash<std::thread::id>{}(std::this_thread::get_id());

}  // namespace

PageTable::PageTable(std::uint64_t page_size, std::uint64_t read_cache_limit)
    : page_size_(page_size) {
  engine_assert(page_size_ > 0, "page size is zero");
  // One entry of 8 bytes per slot, at most a twentieth of the budget.
  chunk_count_ = static_cast<std::size_t>(read_cache_limit / 20 / sizeof(Entry) / CHUNK_SLOTS);
  slots_ = chunk_count_ * CHUNK_SLOTS;
  if (chunk_count_ > 0) {
    chunks_ = std::make_unique<std::atomic<Entry*>[]>(chunk_count_);
    for (std::size_t i = 0; i < chunk_count_; ++i) chunks_[i].store(nullptr);
  }
}

PageTable::~PageTable() {
  for (std::size_t i = 0; i < chunk_count_; ++i) delete[] chunks_[i].load();
}

PageTable::Entry* PageTable::chunk_for(std::uint64_t slot, bool create) {
  std::atomic<Entry*>& chunk = chunks_[slot / CHUNK_SLOTS];
  Entry* entries = chunk.load(std::memory_order_acquire);
  if (entries != nullptr || !create) return entries;
  // Shards publish concurrently; the first chunk stored wins.
  auto* fresh = new Entry[CHUNK_SLOTS];
  for (std::uint64_t i = 0; i < CHUNK_SLOTS; ++i)
    fresh[i].store(nullptr, std::memory_order_relaxed);
  if (chunk.compare_exchange_strong(entries, fresh, std::memory_order_acq_rel)) return fresh;
  delete[] fresh;
  return entries;
}

PageTable::Pin::~Pin() {
  if (slot_ != nullptr) slot_->epoch.store(0, std::memory_order_release);
}

PageTable::Pin PageTable::pin() {
  // The epoch is read before the slot is claimed and every entry is loaded after it (all
  // sequentially consistent), so a retirement that the pin does not hold back happened after
  // the entry was cleared, and no load under the pin can see the retired pointer.
  const std::uint64_t epoch = epoch_.load();
  for (std::size_t i = 0; i < READER_SLOTS; ++i) {
    const std::size_t index = (slot_hint + i) % READER_SLOTS;
    std::uint64_t free_slot = 0;
    if (readers_[index].epoch.compare_exchange_strong(free_slot, epoch)) {
      slot_hint = index;
      return Pin(&readers_[index]);
    }
  }
  return Pin();
}

PageBuffer* PageTable::load(std::uint64_t offset, const Pin& pin) {
  engine_assert(static_cast<bool>(pin), "page table load without a pin");
  const std::uint64_t slot = offset / page_size_;
  Entry* entries = chunk_for(slot, false);
  if (entries == nullptr) return nullptr;
  PageBuffer* buffer = entries[slot % CHUNK_SLOTS].load();
  // Store only when the flag changes: hot pages are hit by every reader.
  if (buffer != nullptr && !buffer->referenced.load(std::memory_order_relaxed)) {
    buffer->referenced.store(true, std::memory_order_relaxed);
  }
  return buffer;
}

PageTable::Lookup PageTable::find(std::uint64_t offset, SharedPageBuffer& out) {
  if (chunk_for(offset / page_size_, false) == nullptr) return Lookup::Miss;
  Pin pinned = pin();
  if (!pinned) return Lookup::Busy;
  PageBuffer* buffer = load(offset, pinned);
  if (buffer == nullptr) return Lookup::Miss;
  // The table's reference (or the retired one) keeps the buffer alive while pinned.
  out = SharedPageBuffer(buffer);
  return Lookup::Hit;
}

void PageTable::publish(std::uint64_t offset, const SharedPageBuffer& buffer) {
  const std::uint64_t slot = offset / page_size_;
  chunk_for(slot, true)[slot % CHUNK_SLOTS].store(buffer.get());
}

void PageTable::unpublish(std::uint64_t offset, SharedPageBuffer removed) {
  const std::uint64_t slot = offset / page_size_;
  if (Entry* entries = chunk_for(slot, false)) {
    PageBuffer* expected = removed.get();
    // Only the entry of this very buffer is cleared.
    entries[slot % CHUNK_SLOTS].compare_exchange_strong(expected, nullptr);
  }
  std::vector<SharedPageBuffer> released;
  {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back({epoch_.fetch_add(1), std::move(removed)});
    if (retired_.size() >= RECLAIM_EVERY) reclaim_locked(released);
  }
  // `released` goes out of scope here, outside the lock.
}

void PageTable::reclaim_locked(std::vector<SharedPageBuffer>& released) {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (const ReaderSlot& reader : readers_) {
    const std::uint64_t epoch = reader.epoch.load();
    if (epoch != 0) oldest = std::min(oldest, epoch);
  }
  // A reader pinned at epoch e started after every retirement numbered below e.
  auto keep = std::partition(retired_.begin(), retired_.end(),
                             [&](const Retired& r) { return r.epoch >= oldest; });
  for (auto it = keep; it != retired_.end(); ++it) released.push_back(std::move(it->buffer));
  retired_.erase(keep, retired_.end());
}

void PageTable::reclaim() {
  std::vector<SharedPageBuffer> released;
  std::lock_guard lock(retired_mutex_);
  reclaim_locked(released);
}

std::size_t PageTable::retired_count() {
  std::lock_guard lock(retired_mutex_);
  return retired_.size();
}

}  // namespace zorv
