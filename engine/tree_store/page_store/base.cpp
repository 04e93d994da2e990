#include "engine/tree_store/page_store/base.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"

namespace zorv {

namespace {

// Released page buffers, kept for the next page of the same length: writers free and allocate a
// page for nearly every page they touch, and a fresh 4 KiB block from the allocator costs more
// than the page's own work. One free list per power-of-two length from 512 bytes to 64 KiB,
// each holding at most POOL_BYTES_PER_LENGTH bytes. Under AddressSanitizer nothing is kept, so
// that a use after free still shows.
class BufferPool {
 public:
  PageBuffer* take(std::size_t len) {
    auto* list = list_for(len);
    if (list == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    if (list->empty()) return nullptr;
    PageBuffer* buffer = list->back();
    list->pop_back();
    return buffer;
  }

  void give(PageBuffer* buffer) {
    const std::size_t len = buffer->bytes.size();
    if (auto* list = list_for(len); list != nullptr && POOL_BYTES_PER_LENGTH > 0) {
      std::lock_guard lock(mutex_);
      if ((list->size() + 1) * len <= POOL_BYTES_PER_LENGTH) {
        list->push_back(buffer);
        return;
      }
    }
    delete buffer;
  }

 private:
  static constexpr std::size_t MIN_SHIFT = 9;
  static constexpr std::size_t MAX_SHIFT = 16;
#if defined(PRATOVIA_SANITIZE) || defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t POOL_BYTES_PER_LENGTH = 0;
#else
  static constexpr std::size_t POOL_BYTES_PER_LENGTH = std::size_t{16} << 20;
#endif

  std::vector<PageBuffer*>* list_for(std::size_t len) {
    if (len == 0 || (len & (len - 1)) != 0) return nullptr;
    const auto shift = static_cast<std::size_t>(std::countr_zero(len));
    if (shift < MIN_SHIFT || shift > MAX_SHIFT) return nullptr;
    return &lists_[shift - MIN_SHIFT];
  }

  std::mutex mutex_;
  std::array<std::vector<PageBuffer*>, MAX_SHIFT - MIN_SHIFT + 1> lists_;
};

// Never destroyed: page handles may still be released while static objects go away.
BufferPool& pool() {
  static BufferPool* instance = new BufferPool;
  return *instance;
}

}  // namespace

void release_page_buffer(PageBuffer* buffer) {
  pool().give(buffer);
}

SharedPageBuffer make_page_buffer(std::size_t len) {
  if (PageBuffer* buffer = pool().take(len)) {
    std::fill(buffer->bytes.begin(), buffer->bytes.end(), 0);
    buffer->referenced.store(false, std::memory_order_relaxed);
    return SharedPageBuffer(buffer);
  }
  return SharedPageBuffer(new PageBuffer(std::vector<std::uint8_t>(len, 0)));
}

SharedPageBuffer make_page_buffer(std::vector<std::uint8_t> bytes) {
  return SharedPageBuffer(new PageBuffer(std::move(bytes)));
}

SharedPageBuffer copy_page_buffer(const PageBuffer& source) {
  if (PageBuffer* buffer = pool().take(source.bytes.size())) {
    std::copy(source.bytes.begin(), source.bytes.end(), buffer->bytes.begin());
    buffer->referenced.store(false, std::memory_order_relaxed);
    return SharedPageBuffer(buffer);
  }
  return SharedPageBuffer(new PageBuffer(source.bytes));
}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    release();
    write_buffer_ = std::move(other.write_buffer_);
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
    page_number_ = other.page_number_;
  }
  return *this;
}

WritablePage::~WritablePage() {
  release();
}

void WritablePage::release() {
  if (!write_buffer_) return;  // moved from
  std::lock_guard lock(write_buffer_->mutex);
  auto* entry = write_buffer_->cache.get_mut(offset_);
  if (entry == nullptr) internal_error("returned writable page has no write-buffer entry");
  if (entry->has_value())
    internal_error("returned writable page's write-buffer entry is not empty");
  *entry = std::move(buffer_);
  write_buffer_.reset();
}

}  // namespace zorv
