#pragma once

// One pass of the damaged-file check, shared by the fuzz target and the regression tests: the
// given bytes are the whole data file; it is opened (repaired when marked in use), every table the
// seed files hold is read in full, then changed and committed, read again, closed and reopened.
// Any outcome is fine as long as damage comes back as an error value: a crash, a hang or a
// sanitizer report is the fault being looked for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.hpp"
#include "engine/file_backend.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv::fuzz {

// The tables of the seed files, with their types; the fuzz pass opens exactly these.
inline constexpr std::string_view OUTBOX_TABLE = "outbox";  // u64 -> &str
inline constexpr std::string_view META_TABLE = "meta";      // &str -> u64
inline constexpr std::string_view BLOBS_TABLE = "blobs";    // &str -> &[u8]

// A damaged header can ask for a file of any length; the in-memory store refuses to grow past
// this instead of exhausting memory, as a full disk would.
inline constexpr std::uint64_t MAX_FILE_LEN = 64ull << 20;

class CappedBackend final : public Backend {
 public:
  explicit CappedBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  std::expected<std::uint64_t, IoError> len() const override { return inner_->len(); }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::uint64_t len) const override {
    return inner_->read(offset, len);
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override {
    if (len > MAX_FILE_LEN) return std::unexpected(io_error_from_errno(ENOSPC));
    return inner_->set_len(len);
  }
  std::expected<void, IoError> sync_data(bool eventual) override {
    return inner_->sync_data(eventual);
  }
  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override {
    if (offset > MAX_FILE_LEN || data.size() > MAX_FILE_LEN - offset) {
      return std::unexpected(io_error_from_errno(ENOSPC));
    }
    return inner_->write(offset, data);
  }

 private:
  std::unique_ptr<Backend> inner_;
};

inline DatabaseOptions fuzz_options() {
  DatabaseOptions options;
  options.repair_callback = [](RepairSession&) {};
  // Small caches keep each run cheap and make the page cache evict and re-read.
  options.read_cache_limit = 1 << 20;
  options.write_buffer_limit = 1 << 20;
  return options;
}

// Reads every pair of a table from both ends; stops at the first error.
template <class K, class V, class T>
void read_all(const T& table) {
  auto it = table.iter();
  if (!it) return;
  for (int i = 0; i < 100000; ++i) {
    auto entry = (i % 2 == 0) ? it->next() : it->next_back();
    if (!entry || !*entry) return;
    (void)(*entry)->first.value();
    (void)(*entry)->second.value();
  }
}

template <class K, class V>
void read_table(const ReadTransaction& rx, std::string_view name) {
  auto table = rx.open_table<K, V>(name);
  if (!table) return;
  read_all<K, V>(*table);
}

inline void read_everything(const Database& db) {
  auto rx = db.begin_read();
  if (!rx) return;
  read_table<U64Type, StrType>(*rx, OUTBOX_TABLE);
  read_table<StrType, U64Type>(*rx, META_TABLE);
  read_table<StrType, BytesType>(*rx, BLOBS_TABLE);
  // The wrong types must be refused by the catalogue, not misread.
  read_table<StrType, StrType>(*rx, OUTBOX_TABLE);
  if (auto meta = rx->open_table<StrType, U64Type>(META_TABLE)) (void)meta->get("ultimo");
}

// Inserts, overwrites and removes in every table, then commits.
inline void write_everything(const Database& db) {
  auto tx = db.begin_write();
  if (!tx) return;
  {
    auto outbox = tx->open_table<U64Type, StrType>(OUTBOX_TABLE);
    if (outbox) {
      read_all<U64Type, StrType>(*outbox);
      for (std::uint64_t k = 0; k < 40; ++k) {
        if (!outbox->insert(k * 3, "operação nova")) break;
      }
      for (std::uint64_t k = 0; k < 40; k += 2) {
        if (!outbox->remove(k)) break;
      }
    }
    auto meta = tx->open_table<StrType, U64Type>(META_TABLE);
    if (meta) {
      (void)meta->get("ultimo");
      (void)meta->insert("ultimo", 99);
    }
    auto blobs = tx->open_table<StrType, BytesType>(BLOBS_TABLE);
    if (blobs) {
      const std::vector<std::uint8_t> big(3000, 0xab);  // more than a page: an overflow value
      (void)blobs->insert("grande", Bytes(big));
      (void)blobs->remove("b-0003");
    }
  }
  (void)std::move(*tx).commit();
}

inline void check_damaged_file(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_FILE_LEN) return;
  auto store = test::MemoryStore::from_image(std::vector<std::uint8_t>(data, data + size));
  {
    auto db =
        Database::open(std::make_unique<CappedBackend>(store.backend()), true, fuzz_options());
    if (!db) return;
    read_everything(*db);
    write_everything(*db);
    read_everything(*db);
  }
  // What the engine itself wrote and closed must open again (or fail cleanly).
  auto db = Database::open(std::make_unique<CappedBackend>(store.backend()), true, fuzz_options());
  if (db) read_everything(*db);
}

}  // namespace zorv::fuzz
