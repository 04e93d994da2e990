#pragma once

// A map from file offset to a cached value with a second-chance eviction order.
//
// Every live entry has exactly one queue record carrying its current generation; records of
// removed or re-inserted keys are stale and are dropped lazily when they reach the front. An
// entry that is used gets its second chance flag set, which spares it one eviction pass. Not
// thread-safe by itself: the page cache guards each instance with its own lock; only the flag is
// atomic, so that `get` may run under a shared lock.

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <type_traits>
#include <utility>

namespace zorv {

template <class V>
class LruCache {
 public:
  // Key present: replaces the value, clears the flag, keeps the queue position and returns the
  // old value. Key absent: adds it at the back of the queue.
  std::optional<V> insert(std::uint64_t key, V value) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      std::optional<V> old(std::move(it->second.value));
      it->second.value = std::move(value);
      it->second.second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    std::uint32_t generation = next_generation_++;
    entries_.try_emplace(key, std::move(value), generation);
    queue_.emplace_back(key, generation);
    return std::nullopt;
  }

  // The value, marking the entry used. Safe under a shared lock.
  const V* get(std::uint64_t key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    // Readers on many threads hit the same hot pages: store only when the flag changes, so the
    // entry's cache line is not written on every hit.
    if (!it->second.second_chance.load(std::memory_order_relaxed)) {
      it->second.second_chance.store(true, std::memory_order_relaxed);
    }
    return &it->second.value;
  }

  // The value without marking the entry used.
  const V* peek(std::uint64_t key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  V* get_mut(std::uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<V> remove(std::uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second.value));
    entries_.erase(it);
    // Keep the queue from growing without bound: compact two records per removal.
    if (queue_.size() > 2 * entries_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        auto record = queue_.front();
        queue_.pop_front();
        auto live = find_live(record);
        if (live != entries_.end()) {
          live->second.second_chance.store(false, std::memory_order_relaxed);
          queue_.push_back(record);
        }
      }
    }
    return value;
  }

  // Evicts the oldest entry that has no second chance left, giving each used entry one more
  // pass first.
  std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
    if (entries_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      auto record = queue_.front();
      queue_.pop_front();
      auto it = find_live(record);
      if (it == entries_.end()) continue;
      bool expected = true;
      if (it->second.second_chance.compare_exchange_strong(expected, false)) {
        queue_.push_back(record);
        continue;
      }
      std::pair<std::uint64_t, V> victim(record.first, std::move(it->second.value));
      entries_.erase(it);
      return victim;
    }
    return std::nullopt;
  }

  std::size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t queue_len() const { return queue_.size(); }
  bool contains(std::uint64_t key) const { return entries_.contains(key); }

  // Calls f(key, value&) for every entry, in map order.
  template <class F>
  void for_each(F&& f) {
    for (auto& [key, entry] : entries_) f(key, entry.value);
  }

  // Removes every entry for which pred(key, value) holds; calls on_removed(key, value), or
  // on_removed(value), for each.
  // Their queue records go stale and are dropped lazily.
  template <class Pred, class OnRemoved>
  void remove_if(Pred&& pred, OnRemoved&& on_removed) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->first, it->second.value)) {
        if constexpr (std::is_invocable_v<OnRemoved&, std::uint64_t, V&>) {
          on_removed(it->first, it->second.value);
        } else {
          on_removed(it->second.value);
        }
        // Erasing leaves the other entries in place, so the next one is still the next.
        entries_.erase(it++);
      } else {
        ++it;
      }
    }
    if (queue_.size() > 2 * entries_.size()) {
      std::erase_if(queue_,
                    [&](const Record& record) { return find_live(record) == entries_.end(); });
    }
  }

  void clear() {
    entries_.clear();
    queue_.clear();
  }

 private:
  struct Entry {
    Entry(V v, std::uint32_t g) : value(std::move(v)), generation(g) {}
    // Moves happen only while the table grows, under the exclusive lock.
    Entry(Entry&& other) noexcept
        : value(std::move(other.value)),
          second_chance(other.second_chance.load(std::memory_order_relaxed)),
          generation(other.generation) {}
    Entry& operator=(Entry&& other) noexcept {
      value = std::move(other.value);
      second_chance.store(other.second_chance.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
      generation = other.generation;
      return *this;
    }
    V value;
    mutable std::atomic<bool> second_chance{false};
    std::uint32_t generation;
  };
  using Record = std::pair<std::uint64_t, std::uint32_t>;
  // Open addressing in one array: a page fetch probes one or two cache lines instead of walking
  // the standard map's bucket list. Entries move when the table grows, so pointers from `get`
  // last only while the caller holds the lock that guards this cache.
  using Map = boost::unordered_flat_map<std::uint64_t, Entry>;

  typename Map::iterator find_live(const Record& record) {
    auto it = entries_.find(record.first);
    if (it != entries_.end() && it->second.generation != record.second) return entries_.end();
    return it;
  }

  Map entries_;
  std::deque<Record> queue_;
  std::uint32_t next_generation_ = 0;
};

}  // namespace zorv
