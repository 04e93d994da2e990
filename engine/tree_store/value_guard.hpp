#pragma once

// ValueGuard: the handle on the bytes of one stored key or value. It keeps the page holding them
// alive and names their byte range. Lookups and ranges hand out guards over a `PageRef`; the page
// cache never changes the bytes of a buffer that a `PageRef` holds (an in-place edit later in the
// transaction works on a private copy, see base.hpp), so a guard's bytes stay as they were for as
// long as it lives, however long that is.
//
// A guard handed out by a removal carries `pending_removal` and a `WritablePage`: the pair leaves
// its leaf when the guard is dropped.

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/page_store/base.hpp"
#include "engine/types.hpp"

namespace zorv {

// The pair to take out of the guard's leaf when the guard is dropped.
struct PendingRemoval {
  Width fixed_key_width;
  std::size_t index = 0;
};

// Untyped part of a guard: where the bytes live and which of them are guarded.
class AccessGuard {
 public:
  // A shared read-only page from the cache (lookups and ranges).
  static AccessGuard with_page(PageRef page, std::size_t offset, std::size_t length);
  // A writable page held exclusively; with a removal the pair leaves the leaf on drop. The
  // removal's value width is the guarded type's, set by ValueGuard.
  static AccessGuard with_writable(WritablePage page, std::size_t offset, std::size_t length,
                                   std::optional<PendingRemoval> removal, Width fixed_value_width);
  // A copy of the bytes, owned by the guard.
  static AccessGuard with_owned(std::vector<std::uint8_t> bytes);
  // The buffer of a page the same write operation has just freed; the bytes stay valid while the
  // guard holds the buffer.
  static AccessGuard with_detached(SharedPageBuffer buffer, std::size_t offset, std::size_t length);

  AccessGuard(AccessGuard&& other) noexcept;
  AccessGuard& operator=(AccessGuard&& other) noexcept;
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  ~AccessGuard();

  Bytes bytes() const;
  std::size_t offset() const { return offset_; }
  std::size_t length() const { return length_; }
  bool has_pending_removal() const { return removal_.has_value(); }

 private:
  using Holder = std::variant<std::monostate, PageRef, WritablePage, std::vector<std::uint8_t>,
                              SharedPageBuffer>;
  AccessGuard(Holder holder, std::size_t offset, std::size_t length)
      : holder_(std::move(holder)), offset_(offset), length_(length) {}
  void finish();

  Holder holder_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
  std::optional<PendingRemoval> removal_;
  Width removal_value_width_;
};

// Typed guard over a value (or key) of type V (a stored type of engine/types.hpp).
template <typename V>
class ValueGuard {
 public:
  explicit ValueGuard(AccessGuard guard) : guard_(std::move(guard)) {}

  static ValueGuard with_page(PageRef page, std::size_t offset, std::size_t length) {
    return ValueGuard(AccessGuard::with_page(std::move(page), offset, length));
  }
  static ValueGuard with_writable(WritablePage page, std::size_t offset, std::size_t length,
                                  std::optional<PendingRemoval> removal) {
    return ValueGuard(
        AccessGuard::with_writable(std::move(page), offset, length, removal, V::fixed_width));
  }
  static ValueGuard with_owned(std::vector<std::uint8_t> bytes) {
    return ValueGuard(AccessGuard::with_owned(std::move(bytes)));
  }
  static ValueGuard with_detached(SharedPageBuffer buffer, std::size_t offset, std::size_t length) {
    return ValueGuard(AccessGuard::with_detached(std::move(buffer), offset, length));
  }

  // The guarded bytes.
  Bytes bytes() const { return guard_.bytes(); }
  // The bytes decoded by V: a u64 from exactly 8 bytes, a &str from valid UTF-8 (a view into the
  // guarded bytes, valid while the guard lives). Anything else is Corrupted.
  auto value() const { return V::from_bytes(guard_.bytes()); }
  const AccessGuard& access() const { return guard_; }

 private:
  AccessGuard guard_;
};

}  // namespace zorv
