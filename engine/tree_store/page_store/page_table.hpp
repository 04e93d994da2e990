#pragma once

// The lock-free index of the read cache: one atomic pointer per page slot (file offset / page
// size), so that a hit costs neither a lock nor a hash lookup.
//
// The table mirrors the read cache exactly: every change of a read-cache entry is made under its
// shard's lock and published here in the same step. Readers take no lock; they pin the current
// epoch in a slot of their own for the short time between loading an entry and taking a
// reference to its buffer. A buffer taken out of the table is not released at once but retired
// with the epoch of its removal, and released once no reader pinned at or before that epoch is
// still running: a reader that found it can always still take its reference, and its bytes
// cannot change meanwhile (the page cache copies a buffer before editing it while anything else
// holds it).
//
// Coverage is bounded so that the table costs at most a twentieth of the read-cache budget;
// offsets past it, or not on a page boundary, are served by the shards alone.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/tree_store/page_store/base.hpp"

namespace zorv {

class PageTable {
 public:
  PageTable(std::uint64_t page_size, std::uint64_t read_cache_limit);
  PageTable(const PageTable&) = delete;
  PageTable& operator=(const PageTable&) = delete;
  ~PageTable();

  // Whether the offset has an entry of its own here.
  bool covers(std::uint64_t offset) const {
    return offset % page_size_ == 0 && offset / page_size_ < slots_;
  }

  struct ReaderSlot;

  // A reader's pin on the current epoch: while it lives, every buffer loaded through it stays
  // alive and its bytes unchanged, so a walk can borrow the pages it passes without taking a
  // reference to each. Empty when every reader slot is taken. Hold it only for a short walk: it
  // holds back the release of buffers retired meanwhile.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Pin& operator=(Pin&&) = delete;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin();
    explicit operator bool() const { return slot_ != nullptr; }

   private:
    friend class PageTable;
    explicit Pin(ReaderSlot* slot) : slot_(slot) {}
    ReaderSlot* slot_ = nullptr;
  };

  Pin pin();
  // The buffer cached for a covered offset, or null; borrowed for as long as `pin` lives.
  PageBuffer* load(std::uint64_t offset, const Pin& pin);

  enum class Lookup { Hit, Miss, Busy };
  // The cached buffer of a covered offset (Hit), or that none is cached (Miss). Busy: every
  // reader slot is taken; the caller asks the shard instead.
  Lookup find(std::uint64_t offset, SharedPageBuffer& out);

  // Writer side, under the lock of the offset's read-cache shard.
  void publish(std::uint64_t offset, const SharedPageBuffer& buffer);
  // Clears the entry; `removed` (the read cache's reference) is kept until no reader can hold
  // the pointer any more.
  void unpublish(std::uint64_t offset, SharedPageBuffer removed);

  // Releases the retired buffers that no running reader can reach.
  void reclaim();

  // For tests.
  std::size_t retired_count();
  std::uint64_t slots() const { return slots_; }

 private:
  static constexpr std::uint64_t CHUNK_SLOTS = 4096;
  static constexpr std::size_t READER_SLOTS = 64;
  static constexpr std::size_t RECLAIM_EVERY = 64;

  using Entry = std::atomic<PageBuffer*>;

 public:
  struct alignas(64) ReaderSlot {
    std::atomic<std::uint64_t> epoch{0};  // 0: free
  };

 private:
  struct Retired {
    std::uint64_t epoch;
    SharedPageBuffer buffer;
  };

  Entry* chunk_for(std::uint64_t slot, bool create);
  void reclaim_locked(std::vector<SharedPageBuffer>& released);

  std::uint64_t page_size_;
  std::uint64_t slots_ = 0;
  std::unique_ptr<std::atomic<Entry*>[]> chunks_;
  std::size_t chunk_count_ = 0;
  std::atomic<std::uint64_t> epoch_{1};
  std::array<ReaderSlot, READER_SLOTS> readers_;
  std::mutex retired_mutex_;
  std::vector<Retired> retired_;
};

}  // namespace zorv
