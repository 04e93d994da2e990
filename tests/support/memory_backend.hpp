#pragma once

// An in-memory storage backend for engine tests, with fault injection and crash images.
//
// `MemoryStore` is the shared state; copies of it are handles on the same store. Give the engine
// a backend with `store.backend()` and keep the store to look inside, inject failures and take
// crash images afterwards:
//
//   MemoryStore store;                           // empty file
//   auto backend = store.backend();              // std::unique_ptr<zorv::Backend>
//   ... hand `backend` to the engine, run work ...
//   store.sync_count();                          // syncs so far
//   store.fail_next_sync();                      // the next sync_data call fails
//   MemoryStore after = MemoryStore::from_image(store.crash_image_dropping_unsynced());
//
// Durability model. Every successful `write` and `set_len` is applied to the current contents at
// once and also recorded as a pending operation. `sync_data` makes the current contents durable
// and empties the pending list. A crash image is the durable image of the last sync with some of
// the pending operations replayed on top, in their original order:
//   - crash_image_dropping_unsynced(): none of them (everything since the last sync is lost);
//   - crash_image_keeping({indices}): exactly the pending operations with those indices;
//   - crash_image_random(seed): each pending operation kept or dropped by a seeded coin;
//   - crash_image_torn(index, sectors): operations before `index` kept, operation `index` (a
//     write) only its first `sectors` × 512 bytes, later ones dropped.
//   - crash_image_length_only(kept, index): the operations in `kept` replayed, and of write
//     `index` only the length it gave the file (the file reads zeros there), as a file system
//     may keep a size without its data.
// `growing_writes()` lists the pending writes that made the file longer.
// `pending()` lists the operations (index = position) so a test can choose.
//
// Fault injection: calls are counted per kind from 1 since the store was made; `fail_write(n)`
// makes the n-th write call fail (without effect) with EIO, and so on. `fail_next_*` is
// `fail_*(count + 1)`. Each injected failure fires once. A failed call still counts.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "engine/file_backend.hpp"

namespace zorv::test {

inline constexpr std::uint64_t SECTOR_SIZE = 512;

struct PendingOp {
  enum class Kind { Write, SetLen };
  Kind kind = Kind::Write;
  std::uint64_t offset = 0;        // Write: where
  std::vector<std::uint8_t> data;  // Write: what
  std::uint64_t len = 0;           // SetLen: the new length
};

// The n-th call of one kind fails, and the process stops there (see MemoryStore::fail_at).
struct CallStop {
  enum class At { Write, Sync, SetLen } at;
  std::uint64_t nth;

  std::string_view what() const {
    return at == At::Write ? "write" : at == At::Sync ? "sync" : "length change";
  }
};

// Every stop of an operation that made this many writes, syncs and length changes: each write,
// then each sync, then each length change.
std::vector<CallStop> every_stop(std::uint64_t writes, std::uint64_t syncs, std::uint64_t set_lens);

class MemoryStore {
 public:
  MemoryStore();
  // A store whose durable and current contents are `image` (e.g. a crash image).
  static MemoryStore from_image(std::vector<std::uint8_t> image);

  // A backend over this store; any number may exist, all see the same bytes.
  std::unique_ptr<Backend> backend() const;

  // Current contents (what reads see).
  std::vector<std::uint8_t> contents() const;
  // Contents as of the last sync.
  std::vector<std::uint8_t> durable_image() const;
  std::vector<PendingOp> pending() const;

  std::vector<std::uint8_t> crash_image_dropping_unsynced() const;
  std::vector<std::uint8_t> crash_image_keeping(const std::set<std::size_t>& kept) const;
  std::vector<std::uint8_t> crash_image_random(std::uint64_t seed) const;
  std::vector<std::uint8_t> crash_image_torn(std::size_t index, std::uint64_t sectors) const;
  std::vector<std::uint8_t> crash_image_length_only(const std::set<std::size_t>& kept,
                                                    std::size_t index) const;
  std::vector<std::size_t> growing_writes() const;

  std::uint64_t read_count() const;
  std::uint64_t write_count() const;
  std::uint64_t sync_count() const;
  std::uint64_t set_len_count() const;

  void fail_read(std::uint64_t nth);
  void fail_write(std::uint64_t nth);
  void fail_sync(std::uint64_t nth);
  void fail_set_len(std::uint64_t nth);
  void fail_next_read() { fail_read(read_count() + 1); }
  void fail_next_write() { fail_write(write_count() + 1); }
  void fail_next_sync() { fail_sync(sync_count() + 1); }
  void fail_next_set_len() { fail_set_len(set_len_count() + 1); }
  // The call that `stop` names fails.
  void fail_at(const CallStop& stop);
  // The n-th sync fails as on Linux: the writes since the last sync stay readable but never
  // reach the durable image (it keeps the last sync plus the writes made after this one).
  void fail_sync_losing_writes(std::uint64_t nth);
  // While set, every write and every growth of the file fails with ENOSPC (a full disk).
  void set_full(bool full);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorv::test
