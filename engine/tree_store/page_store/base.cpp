#include "engine/tree_store/page_store/base.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"

namespace zorv {

namespace {

// Page buffers of power-of-two lengths from 512 bytes to 64 KiB are carved from slabs of
// anonymous memory, and a released buffer goes back to a free list for the next page of its
// length. Writers allocate a page for nearly every page they touch; a fresh heap block each time
// costs the first touch of memory never used before, far more than the page's own work. Slab
// memory stays with the process for reuse: the page caches' budgets bound how much of it is ever
// in use at once. Longer buffers (a page of one long value) are mapped each on its own, so that
// freeing one gives its memory back to the system at once, and a fresh one needs no zero fill.
// Other lengths, and every length under AddressSanitizer (so that a use after free still shows),
// use plain heap blocks.
class BufferPool {
 public:
  // A buffer of `len` bytes with no holders, its bytes left as they are; `zeroed` tells whether
  // they are known to be zeros.
  PageBuffer* take(std::size_t len, bool& zeroed) {
    zeroed = false;
    if (maps_alone(len)) {
      zeroed = true;
      return mapped_buffer(len);
    }
    SizeClass* size_class = class_for(len);
    if (size_class == nullptr) return heap_buffer(len);
    std::lock_guard lock(size_class->mutex);
    if (size_class->free.empty()) add_slab(*size_class, len);
    PageBuffer* buffer = size_class->free.back();
    size_class->free.pop_back();
    buffer->referenced.store(false, std::memory_order_relaxed);
    return buffer;
  }

  void give(PageBuffer* buffer) {
    if (maps_alone(buffer->bytes.size())) {
      ::munmap(buffer->bytes.data(), buffer->bytes.size());
      delete buffer;
      return;
    }
    SizeClass* size_class = class_for(buffer->bytes.size());
    if (size_class == nullptr) {
      delete[] buffer->bytes.data();
      delete buffer;
      return;
    }
    std::lock_guard lock(size_class->mutex);
    size_class->free.push_back(buffer);
  }

 private:
  static constexpr std::size_t MIN_SHIFT = 9;
  static constexpr std::size_t MAX_SHIFT = 16;
  static constexpr std::size_t SLAB_BYTES = std::size_t{2} << 20;
  static constexpr std::size_t HANDLE_BYTES = 64;
  static_assert(sizeof(PageBuffer) <= HANDLE_BYTES);
#if defined(PRATOVIA_SANITIZE) || defined(__SANITIZE_ADDRESS__)
  static constexpr bool POOLED = false;
#else
  static constexpr bool POOLED = true;
#endif

  struct SizeClass {
    std::mutex mutex;
    std::vector<PageBuffer*> free;
  };

  static bool maps_alone(std::size_t len) {
    return POOLED && len > (std::size_t{1} << MAX_SHIFT);
  }

  static PageBuffer* mapped_buffer(std::size_t len) {
    void* bytes = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) throw std::bad_alloc();
    auto* buffer = new PageBuffer;
    buffer->bytes = std::span<std::uint8_t>(static_cast<std::uint8_t*>(bytes), len);
    return buffer;
  }

  static PageBuffer* heap_buffer(std::size_t len) {
    auto* buffer = new PageBuffer;
    buffer->bytes = std::span<std::uint8_t>(new std::uint8_t[len], len);
    return buffer;
  }

  SizeClass* class_for(std::size_t len) {
    if (!POOLED || len == 0 || (len & (len - 1)) != 0) return nullptr;
    const auto shift = static_cast<std::size_t>(std::countr_zero(len));
    if (shift < MIN_SHIFT || shift > MAX_SHIFT) return nullptr;
    return &classes_[shift - MIN_SHIFT];
  }

  // A slab on a huge-page boundary, marked for huge pages: the first touch of fresh memory is
  // what costs, and a huge page is touched once for 512 small ones.
  static std::uint8_t* map_slab() {
    void* mapped =
        ::mmap(nullptr, 2 * SLAB_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + SLAB_BYTES - 1) & ~(std::uintptr_t{SLAB_BYTES} - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + 2 * SLAB_BYTES;
    if (end > aligned + SLAB_BYTES) {
      ::munmap(reinterpret_cast<void*>(aligned + SLAB_BYTES), end - aligned - SLAB_BYTES);
    }
    auto* slab = reinterpret_cast<std::uint8_t*>(aligned);
    (void)::madvise(slab, SLAB_BYTES, MADV_HUGEPAGE);  // a hint; small pages work as well
    return slab;
  }

  // Class lock held. Should the kernel refuse a slab, one heap block stands in for it.
  static void add_slab(SizeClass& size_class, std::size_t len) {
    std::uint8_t* bytes = map_slab();
    if (bytes == nullptr) {
      size_class.free.push_back(heap_buffer(len));
      return;
    }
    // Each buffer's handle sits in the cache line just before its bytes: a reader that reaches
    // the handle finds the page's first bytes next to it instead of one more miss away.
    const std::size_t stride = HANDLE_BYTES + len;
    const std::size_t count = SLAB_BYTES / stride;
    size_class.free.reserve(size_class.free.size() + count);
    for (std::size_t i = count; i-- > 0;) {
      std::uint8_t* element = bytes + i * stride;
      auto* buffer = new (element) PageBuffer;
      buffer->bytes = std::span<std::uint8_t>(element + HANDLE_BYTES, len);
      size_class.free.push_back(buffer);
    }
  }

  std::array<SizeClass, MAX_SHIFT - MIN_SHIFT + 1> classes_;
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
  bool zeroed = false;
  PageBuffer* buffer = pool().take(len, zeroed);
  // Fresh mapped memory is zeros already; filling it would make all of it resident.
  if (!zeroed) std::fill(buffer->bytes.begin(), buffer->bytes.end(), 0);
  return SharedPageBuffer(buffer);
}

SharedPageBuffer make_uninitialized_page_buffer(std::size_t len) {
  bool zeroed = false;
  return SharedPageBuffer(pool().take(len, zeroed));
}

SharedPageBuffer copy_page_buffer(const PageBuffer& source) {
  bool zeroed = false;
  PageBuffer* buffer = pool().take(source.bytes.size(), zeroed);
  std::copy(source.bytes.begin(), source.bytes.end(), buffer->bytes.begin());
  return SharedPageBuffer(buffer);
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
