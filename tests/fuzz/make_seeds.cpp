// Writes the fuzzer's seed corpus into the folder given as the only argument: small valid data
// files (closed cleanly and left in use), the same with their zero tail cut off, and copies with
// a few damaged bytes in the header and in the tree pages.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fuzz/damaged_file.hpp"

namespace {

using namespace zorv;

void fill(const Database& db, int pairs) {
  auto tx = db.begin_write();
  if (!tx) std::abort();
  {
    auto outbox = tx->open_table<U64Type, StrType>(fuzz::OUTBOX_TABLE);
    auto meta = tx->open_table<StrType, U64Type>(fuzz::META_TABLE);
    auto blobs = tx->open_table<StrType, BytesType>(fuzz::BLOBS_TABLE);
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

std::vector<std::uint8_t> trimmed(std::vector<std::uint8_t> image) {
  while (!image.empty() && image.back() == 0) image.pop_back();
  return image;
}

void save(const std::filesystem::path& dir, const std::string& name,
          const std::vector<std::uint8_t>& image) {
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (int pairs : {0, 5, 60, 400}) {
    test::MemoryStore store;
    std::vector<std::uint8_t> in_use;
    {
      auto db = Database::open(store.backend(), true, fuzz::fuzz_options());
      if (!db) std::abort();
      fill(*db, pairs);
      if (pairs > 0) fill(*db, pairs / 2);  // a second commit leaves freed pages behind
      in_use = store.contents();
    }
    const auto clean = store.contents();
    save(dir, fmt::format("clean-{}", pairs), clean);
    save(dir, fmt::format("in-use-{}", pairs), in_use);
    save(dir, fmt::format("clean-{}-trimmed", pairs), trimmed(clean));
    save(dir, fmt::format("in-use-{}-trimmed", pairs), trimmed(in_use));
    // A few flipped bytes spread over the written part of the file.
    const auto base = trimmed(clean);
    for (int n = 0; n < 4 && !base.empty(); ++n) {
      auto damaged = base;
      const std::size_t at = (n == 0) ? 7 : (base.size() / 4) * static_cast<std::size_t>(n) + 13;
      damaged[at % damaged.size()] ^= 0x5a;
      save(dir, fmt::format("damaged-{}-{}", pairs, n), damaged);
    }
  }
  return 0;
}
