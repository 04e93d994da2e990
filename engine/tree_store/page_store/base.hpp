#pragma once

// Page handles over shared page buffers.
//
// A page buffer holds exactly one page image. It is shared by reference count between the page
// cache's entries and every handle; it is freed when the last holder lets go. Buffers are
// zero-filled when allocated, so bytes the engine never writes (reserved fields, page tails) are
// deterministic in the file. Buffers come from slabs and go back to them for reuse (base.cpp), so
// a new page rarely costs an allocation or a first touch of fresh memory.
//
// `PageRef` is read-only: its bytes never change while it lives. The page cache guarantees this
// even for uncommitted pages that are edited in place: when a `WritablePage` is taken for a page
// whose buffer is still held by any `PageRef` (the buffer's use count shows other holders), the
// cache hands out a private copy of the buffer and the existing `PageRef`s keep the old bytes.
// Value guards rely on this; they hold a `PageRef`.
//
// `WritablePage` is the one writable handle of a page, handed out by the page cache
// (`CachedFile::write`, `PageManager::allocate`, `PageManager::get_page_mut`). While it lives the
// page is "handed out": its write-buffer entry is empty. Destroying it puts the buffer back into
// the write buffer, still pending until the next flush.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/tree_store/page_store/layout.hpp"

namespace zorv {

struct PageBuffer {
  // The page image; its memory belongs to the buffer pool (base.cpp) and its length never
  // changes after creation.
  std::span<std::uint8_t> bytes;
  // Holders (SharedPageBuffer); kept in the buffer itself so that a handle costs one cache line.
  std::atomic<std::uint32_t> holders{0};
  // Set by read-cache hits that bypass the shards; spares the page one eviction pass.
  std::atomic<bool> referenced{false};
};

// Returns a buffer whose last holder let go to the pool of released buffers (base.cpp).
void release_page_buffer(PageBuffer* buffer);

// A counted handle on a page buffer, like a shared pointer whose count lives in the buffer.
class SharedPageBuffer {
 public:
  SharedPageBuffer() = default;
  // Takes over a buffer with no holders yet, or adds a holder to one that has some.
  explicit SharedPageBuffer(PageBuffer* buffer) : buffer_(buffer) {
    if (buffer_ != nullptr) buffer_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPageBuffer(const SharedPageBuffer& other) : SharedPageBuffer(other.buffer_) {}
  SharedPageBuffer(SharedPageBuffer&& other) noexcept : buffer_(other.buffer_) {
    other.buffer_ = nullptr;
  }
  SharedPageBuffer& operator=(const SharedPageBuffer& other) {
    SharedPageBuffer copy(other);
    swap(copy);
    return *this;
  }
  SharedPageBuffer& operator=(SharedPageBuffer&& other) noexcept {
    SharedPageBuffer moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~SharedPageBuffer() { reset(); }

  void reset() {
    if (buffer_ != nullptr && buffer_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      release_page_buffer(buffer_);
    }
    buffer_ = nullptr;
  }
  void swap(SharedPageBuffer& other) noexcept { std::swap(buffer_, other.buffer_); }

  PageBuffer* get() const { return buffer_; }
  PageBuffer* operator->() const { return buffer_; }
  PageBuffer& operator*() const { return *buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  long use_count() const {
    return buffer_ == nullptr ? 0 : buffer_->holders.load(std::memory_order_acquire);
  }

 private:
  PageBuffer* buffer_ = nullptr;
};

// A zero-filled buffer of `len` bytes.
SharedPageBuffer make_page_buffer(std::size_t len);
// A buffer of `len` bytes whose contents are left as they are: for a caller that fills every
// byte (a page read from the file).
SharedPageBuffer make_uninitialized_page_buffer(std::size_t len);
// A buffer holding a copy of `source`'s bytes.
SharedPageBuffer copy_page_buffer(const PageBuffer& source);

class PageRef {
 public:
  PageRef(SharedPageBuffer buffer, PageNumber page_number)
      : buffer_(std::move(buffer)), page_number_(page_number) {}

  std::span<const std::uint8_t> memory() const { return buffer_->bytes; }
  const std::uint8_t* data() const { return buffer_->bytes.data(); }
  std::size_t size() const { return buffer_->bytes.size(); }
  PageNumber page_number() const { return page_number_; }
  const SharedPageBuffer& buffer() const { return buffer_; }

 private:
  SharedPageBuffer buffer_;
  PageNumber page_number_;
};

struct WriteBuffer;  // the page cache's pending pages (cached_file.hpp)

class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteBuffer> write_buffer, SharedPageBuffer buffer,
               std::uint64_t offset, PageNumber page_number = {})
      : write_buffer_(std::move(write_buffer)),
        buffer_(std::move(buffer)),
        offset_(offset),
        page_number_(page_number) {}
  WritablePage(WritablePage&& other) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  // Returns the buffer to its write-buffer entry.
  ~WritablePage();

  std::span<std::uint8_t> memory_mut() { return buffer_->bytes; }
  std::span<const std::uint8_t> memory() const { return buffer_->bytes; }
  std::uint8_t* data() { return buffer_->bytes.data(); }
  std::size_t size() const { return buffer_->bytes.size(); }
  std::uint64_t offset() const { return offset_; }
  // Set by the page manager; the page cache knows only offsets.
  PageNumber page_number() const { return page_number_; }
  void set_page_number(PageNumber page_number) { page_number_ = page_number; }

  // Returns the buffer to its write-buffer entry now; the handle is empty afterwards (no
  // further access to its bytes). The destructor does this.
  void release();

 private:
  std::shared_ptr<WriteBuffer> write_buffer_;
  SharedPageBuffer buffer_;
  std::uint64_t offset_ = 0;
  PageNumber page_number_;
};

}  // namespace zorv
