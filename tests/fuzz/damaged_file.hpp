#pragma once

// One pass of the damaged-file check, shared by the fuzz target and the regression tests.
//
// A fresh data file is megabytes long, too long for the fuzzer to mutate as a whole, so an input
// names one of a few small valid files built in memory (`base_images`) and lists byte patches to
// lay over it:
//   byte 0: the base image (index modulo the count), or RAW_INPUT: the rest is the whole file;
//   then records of: offset (4 bytes, little-endian, modulo the image length), length (1 byte),
//   that many bytes, each written over the image (cut at its end);
//   a record of length 0 is a structure patch instead (tree_patch.hpp): its first offset byte
//   chooses the target (modulo 3: the branch itself, its parent, the table's root), the other
//   three (little-endian) the branch child entry, modulo the number of entries the live tables
//   of the image have; every checksum on the way up is recomputed.
// The damaged file is opened (and repaired when it is marked in use), every table the base files
// hold is read in full, then changed and committed, read again, closed and reopened. Any outcome
// is fine as long as damage comes back as an error value: a crash, a hang or a sanitizer report
// is the fault being looked for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/db.hpp"
#include "engine/file_backend.hpp"
#include "tests/fuzz/tree_patch.hpp"

namespace zorv::fuzz {

// The tables of the seed files, with their types; the fuzz pass opens exactly these.
inline constexpr std::string_view OUTBOX_TABLE = "outbox";  // u64 -> &str
inline constexpr std::string_view META_TABLE = "meta";      // &str -> u64
inline constexpr std::string_view BLOBS_TABLE = "blobs";    // &str -> &[u8]

// A damaged header can ask for a file of any length; the image refuses to grow past this
// instead of exhausting memory, as a full disk would.
inline constexpr std::uint64_t MAX_FILE_LEN = 64ull << 20;

// The file as one byte vector, shared by every backend made from it. No durability model: a
// sync is a no-op, which keeps each fuzz run cheap (the crash images of the engine tests are not
// needed here).
class ImageBackend final : public Backend {
 public:
  struct Image {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
  };
  explicit ImageBackend(std::shared_ptr<Image> image) : image_(std::move(image)) {}

  std::string debug_string() const override { return "ImageBackend"; }
  std::expected<std::uint64_t, IoError> len() const override {
    std::lock_guard lock(image_->mutex);
    return image_->bytes.size();
  }
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::uint64_t len) const override {
    std::lock_guard lock(image_->mutex);
    const auto& b = image_->bytes;
    if (offset > b.size() || len > b.size() - offset) {
      return std::unexpected(io_error_with_message(std::errc::io_error, "read past the end"));
    }
    return std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(offset),
                                     b.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }
  std::expected<void, IoError> set_len(std::uint64_t len) override {
    if (len > MAX_FILE_LEN) return std::unexpected(io_error_from_errno(ENOSPC));
    std::lock_guard lock(image_->mutex);
    image_->bytes.resize(len);
    return {};
  }
  std::expected<void, IoError> sync_data(bool) override { return {}; }
  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override {
    if (offset > MAX_FILE_LEN || data.size() > MAX_FILE_LEN - offset) {
      return std::unexpected(io_error_from_errno(ENOSPC));
    }
    std::lock_guard lock(image_->mutex);
    auto& b = image_->bytes;
    if (offset + data.size() > b.size()) b.resize(offset + data.size());
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }

 private:
  std::shared_ptr<Image> image_;
};

inline DatabaseOptions fuzz_options() {
  DatabaseOptions options;
  options.repair_callback = [](RepairSession&) {};
  // Small caches keep each run cheap and make the page cache evict and re-read.
  options.read_cache_limit = 1 << 20;
  // Small regions keep the files small: a fresh file holds the region headers of its layout.
  options.region_size = 1 << 20;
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

// Fills the three tables with `pairs` pairs in one commit.
inline void fill(const Database& db, int pairs) {
  auto tx = db.begin_write();
  if (!tx) std::abort();
  {
    auto outbox = tx->open_table<U64Type, StrType>(OUTBOX_TABLE);
    auto meta = tx->open_table<StrType, U64Type>(META_TABLE);
    auto blobs = tx->open_table<StrType, BytesType>(BLOBS_TABLE);
    if (!outbox || !meta || !blobs) std::abort();
    for (int i = 0; i < pairs; ++i) {
      const std::string text = fmt::format("operação {}", i);
      if (!outbox->insert(static_cast<std::uint64_t>(i), text)) std::abort();
      const std::vector<std::uint8_t> blob(static_cast<std::size_t>(i % 7) * 40 + 1,
                                           static_cast<std::uint8_t>(i));
      if (!blobs->insert(fmt::format("b-{:04}", i), Bytes(blob))) std::abort();
    }
    if (!meta->insert("ultimo", static_cast<std::uint64_t>(pairs))) std::abort();
  }
  if (!std::move(*tx).commit()) std::abort();
}

// Fills `blobs` with keys long enough that a few dozen pairs make a tree of three levels, so that
// a branch has a parent and the root lies two levels above the lowest branches.
inline void fill_deep(const Database& db, int pairs) {
  auto tx = db.begin_write();
  if (!tx) std::abort();
  {
    auto blobs = tx->open_table<StrType, BytesType>(BLOBS_TABLE);
    if (!blobs) std::abort();
    for (int i = 0; i < pairs; ++i) {
      const std::string key = fmt::format("d-{:04}-{}", i, std::string(700, 'k'));
      const std::uint8_t value[] = {static_cast<std::uint8_t>(i)};
      if (!blobs->insert(key, Bytes(value))) std::abort();
    }
  }
  if (!std::move(*tx).commit()) std::abort();
}

inline constexpr std::uint8_t RAW_INPUT = 0xff;
inline constexpr int BASE_PAIRS[] = {0, 5, 60, 400};
inline constexpr int DEEP_PAIRS = 120;

// Valid files: for each size in BASE_PAIRS, cleanly closed, then left in use (as after a crash).
// Two commits each, so the second leaves freed pages behind. Then the same pair of a file with a
// three-level table (fill_deep); it comes last so that the other files keep their indices.
// Built once, the same every time.
inline const std::vector<std::vector<std::uint8_t>>& base_images() {
  static const std::vector<std::vector<std::uint8_t>> images = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (int pairs : BASE_PAIRS) {
      auto file = std::make_shared<ImageBackend::Image>();
      std::vector<std::uint8_t> in_use;
      {
        auto db = Database::open(std::make_unique<ImageBackend>(file), true, fuzz_options());
        if (!db) std::abort();
        fill(*db, pairs);
        fill(*db, pairs / 2);
        in_use = file->bytes;
      }
      out.push_back(file->bytes);
      out.push_back(std::move(in_use));
    }
    auto file = std::make_shared<ImageBackend::Image>();
    std::vector<std::uint8_t> in_use;
    {
      auto db = Database::open(std::make_unique<ImageBackend>(file), true, fuzz_options());
      if (!db) std::abort();
      fill_deep(*db, DEEP_PAIRS);
      in_use = file->bytes;
    }
    out.push_back(file->bytes);
    out.push_back(std::move(in_use));
    return out;
  }();
  return images;
}

// The file an input describes (see the top of this file).
inline std::vector<std::uint8_t> damaged_image(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  if (data[0] == RAW_INPUT) return std::vector<std::uint8_t>(data + 1, data + size);
  const auto& bases = base_images();
  std::vector<std::uint8_t> image = bases[data[0] % bases.size()];
  std::size_t at = 1;
  while (at + 5 <= size && !image.empty()) {
    std::uint64_t offset = std::uint64_t{data[at]} | std::uint64_t{data[at + 1]} << 8 |
                           std::uint64_t{data[at + 2]} << 16 | std::uint64_t{data[at + 3]} << 24;
    offset %= image.size();
    std::size_t len = data[at + 4];
    at += 5;
    if (len == 0) {
      const auto target = static_cast<ChildTarget>(data[at - 5] % 3);
      const std::uint64_t which = std::uint64_t{data[at - 4]} | std::uint64_t{data[at - 3]} << 8 |
                                  std::uint64_t{data[at - 2]} << 16;
      const auto slots = branch_child_slots(image);
      if (!slots.empty()) (void)point_child_at(image, slots[which % slots.size()], target);
      continue;
    }
    len = std::min({len, size - at, image.size() - static_cast<std::size_t>(offset)});
    std::copy(data + at, data + at + len, image.begin() + static_cast<std::ptrdiff_t>(offset));
    at += len;
  }
  return image;
}

inline void check_damaged_file(const std::uint8_t* data, std::size_t size) {
  auto image = damaged_image(data, size);
  if (image.size() > MAX_FILE_LEN) return;
  auto file = std::make_shared<ImageBackend::Image>();
  file->bytes = std::move(image);
  {
    auto db = Database::open(std::make_unique<ImageBackend>(file), true, fuzz_options());
    if (!db) return;
    read_everything(*db);
    write_everything(*db);
    read_everything(*db);
  }
  // What the engine itself wrote and closed must open again (or fail cleanly).
  auto db = Database::open(std::make_unique<ImageBackend>(file), true, fuzz_options());
  if (db) read_everything(*db);
}

}  // namespace zorv::fuzz
