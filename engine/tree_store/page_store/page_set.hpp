#pragma once

// A set of page numbers in one flat table (open addressing, linear probing), for the page
// manager's uncommitted pages: a lookup per page a writer visits costs one probe into one array
// instead of a node walk. Not thread-safe by itself.

#include <cstdint>
#include <vector>

#include "engine/tree_store/page_store/layout.hpp"

namespace zorv {

class PageSet {
 public:
  // Whether the page was absent.
  bool insert(PageNumber page) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t i = find(page);
    if (slots_[i].used) return false;
    slots_[i] = Slot{page, true};
    ++size_;
    return true;
  }

  bool contains(PageNumber page) const {
    if (size_ == 0) return false;
    return slots_[find(page)].used;
  }

  // Whether the page was present.
  bool erase(PageNumber page) {
    if (size_ == 0) return false;
    std::size_t hole = find(page);
    if (!slots_[hole].used) return false;
    slots_[hole].used = false;
    --size_;
    // Backward-shift deletion: move later members of the probe run into the hole so that every
    // member stays reachable from its home slot without tombstones.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      std::size_t home = home_of(slots_[j].page);
      // Move j into the hole unless its home lies cyclically in (hole, j].
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      slots_[j].used = false;
      hole = j;
    }
    return true;
  }

  // Empties the set and gives its table back, so that the next small transaction does not pay
  // for clearing a table sized by a large one.
  void clear() {
    slots_ = {};
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.used) f(slot.page);
    }
  }

 private:
  struct Slot {
    PageNumber page;
    bool used = false;
  };

  std::size_t home_of(PageNumber page) const {
    std::uint64_t key = (std::uint64_t{page.region} << 32 | page.page_index) ^
                        (std::uint64_t{page.page_order} << 58);
    // Fibonacci hashing: the high bits of the product, as many as the table needs.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  // The slot holding `page`, or the empty slot where it would go. The table is never full.
  std::size_t find(PageNumber page) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home_of(page);
    while (slots_[i].used && slots_[i].page != page) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    std::size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (const Slot& slot : old) {
      if (!slot.used) continue;
      slots_[find(slot.page)] = slot;
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace zorv
