/*
 * Keeps the storage behind one byte range alive and releases it when the guard ends. The factories
 * put a page, a writable page, an owned copy or a detached buffer into one variant, and bytes()
 * cuts the range out of whichever is held. The destructor and move assignment both go through
 * finish(), which carries out a pending removal before it lets go of the holder. A move hands the
 * removal on, so it runs once.
 */
#include "engine/tree_store/value_guard.hpp"

namespace zorv {

AccessGuard AccessGuard::with_page(PageRef page, std::size_t offset, std::size_t length) {
  // Written as a subtraction because offset + length could overflow; the first test keeps the
  // subtraction from wrapping. In a page of 4096 bytes, offset 4000 passes with length 96 and
  // fails with 97.
  engine_assert(offset <= page.size() && length <= page.size() - offset,
                "guarded range outside the page");
  return AccessGuard(Holder(std::move(page)), offset, length);
}

AccessGuard AccessGuard::with_writable(WritablePage page, std::size_t offset, std::size_t length,
                                       std::optional<PendingRemoval> removal,
                                       Width fixed_value_width) {
  engine_assert(offset <= page.size() && length <= page.size() - offset,
                "guarded range outside the page");
  AccessGuard guard(Holder(std::move(page)), offset, length);
  // This is the only factory that sets a removal, which is why finish() can insist on a writable
  // page.
  guard.removal_ = removal;
  guard.removal_value_width_ = fixed_value_width;
  return guard;
}

AccessGuard AccessGuard::with_owned(std::vector<std::uint8_t> bytes) {
  // Read before the move, which would otherwise take the size away with the bytes.
  std::size_t length = bytes.size();
  return AccessGuard(Holder(std::move(bytes)), 0, length);
}

AccessGuard AccessGuard::with_detached(SharedPageBuffer buffer, std::size_t offset,
                                       std::size_t length) {
  engine_assert(buffer && offset <= buffer->bytes.size() && length <= buffer->bytes.size() - offset,
                "guarded range outside the page");
  return AccessGuard(Holder(std::move(buffer)), offset, length);
}

// A moved-from optional still holds a value, so the removal is exchanged for nullopt; otherwise
// the source's destructor would attempt it too.
AccessGuard::AccessGuard(AccessGuard&& other) noexcept
    : holder_(std::move(other.holder_)),
      offset_(other.offset_),
      length_(other.length_),
      removal_(std::exchange(other.removal_, std::nullopt)),
      removal_value_width_(other.removal_value_width_) {
  other.holder_ = std::monostate{};
}

AccessGuard& AccessGuard::operator=(AccessGuard&& other) noexcept {
  // On self-assignment finish() would remove the pair and drop the bytes this guard should keep.
  if (this != &other) {
    // Must precede the assignments below, since it needs the old holder, removal and value width.
    finish();
    holder_ = std::move(other.holder_);
    other.holder_ = std::monostate{};
    offset_ = other.offset_;
    length_ = other.length_;
    removal_ = std::exchange(other.removal_, std::nullopt);
    removal_value_width_ = other.removal_value_width_;
  }
  return *this;
}

AccessGuard::~AccessGuard() {
  finish();
}

void AccessGuard::finish() {
  if (removal_) {
    auto* page = std::get_if<WritablePage>(&holder_);
    engine_assert(page != nullptr, "a pending removal needs a writable page");
    engine_assert(page->size() >= 4 && page->memory()[0] == LEAF,
                  "a pending removal on a page that is not a leaf");
    // The index was fixed when the guard was made, so the leaf's pairs must keep their positions
    // until this point. The edit needs the page, so it comes before the holder is released.
    LeafPageEditor(page->memory_mut(), removal_->fixed_key_width, removal_value_width_)
        .remove(removal_->index);
    removal_.reset();
  }
  // Releasing the holder: a WritablePage goes back to the write buffer, the others drop their
  // buffer reference or free their copy.
  holder_ = std::monostate{};
}

// The span views the held storage and ends with it. The ranges are not tested again here, as the
// factories have done so; a moved-from guard yields an empty span.
Bytes AccessGuard::bytes() const {
  return std::visit(
      [&](const auto& h) -> Bytes {
        using H = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<H, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<H, SharedPageBuffer>) {
          return Bytes(h->bytes).subspan(offset_, length_);
        } else if constexpr (std::is_same_v<H, std::vector<std::uint8_t>>) {
          return Bytes(h).subspan(offset_, length_);
        } else {
          return h.memory().subspan(offset_, length_);
        }
      },
      holder_);
}

}  // namespace zorv
