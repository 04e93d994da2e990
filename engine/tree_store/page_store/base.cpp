#include "engine/tree_store/page_store/base.hpp"

#include "engine/error.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"

namespace zorv {

SharedPageBuffer make_page_buffer(std::size_t len) {
  return std::make_shared<PageBuffer>(PageBuffer{std::vector<std::uint8_t>(len, 0)});
}

SharedPageBuffer make_page_buffer(std::vector<std::uint8_t> bytes) {
  return std::make_shared<PageBuffer>(PageBuffer{std::move(bytes)});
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
