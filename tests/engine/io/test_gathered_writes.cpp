// Joined writes of adjacent pages: the pieces land one after the other, whether the file
// backend sends them in one vectored call or a backend falls back to one copied write; and a
// write buffer that may use the read cache's unused budget writes nothing before the flush.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "engine/file_backend.hpp"
#include "engine/tree_store/page_store/cached_file.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using test::MemoryStore;

constexpr std::uint64_t P = 4096;

// Piece k is filled with byte k + 1; lengths as given.
std::vector<std::vector<std::uint8_t>> pieces_of(const std::vector<std::size_t>& lengths) {
  std::vector<std::vector<std::uint8_t>> pieces;
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    pieces.emplace_back(lengths[k], static_cast<std::uint8_t>(k + 1));
  }
  return pieces;
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& pieces) {
  std::vector<std::uint8_t> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::span<const std::uint8_t>> spans_of(
    const std::vector<std::vector<std::uint8_t>>& pieces) {
  return {pieces.begin(), pieces.end()};
}

TEST(GatheredWrites, LandInOrderOnTheFileAndInMemory) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("zorv-gather-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    std::vector<std::size_t> lengths;
    std::uint64_t offset;
  };
  std::vector<std::size_t> many(3000, 7);  // more pieces than one vectored call takes
  const std::vector<Case> cases = {
      {{P}, 0}, {{P, P, 2 * P}, P}, {{0, 100, 0, 3}, 10}, {many, 5 * P}, {{}, 0}};
  for (const Case& c : cases) {
    const auto pieces = pieces_of(c.lengths);
    const auto expected = joined(pieces);
    const auto spans = spans_of(pieces);

    const fs::path path = dir / "gather.zorv";
    fs::remove(path);
    auto file = FileBackend::open_path(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->write_gather(c.offset, spans).has_value());
    MemoryStore store;
    auto memory = store.backend();
    ASSERT_TRUE(memory->write_gather(c.offset, spans).has_value());

    for (Backend* backend : {static_cast<Backend*>(file->get()), memory.get()}) {
      auto len = backend->len();
      ASSERT_TRUE(len.has_value());
      EXPECT_EQ(*len, expected.empty() ? 0 : c.offset + expected.size());
      if (expected.empty()) continue;
      auto read = backend->read(c.offset, expected.size());
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, expected) << backend->debug_string() << " " << c.lengths.size();
    }
  }
  fs::remove_all(dir);
}

TEST(GatheredWrites, TheWriteBufferUsesTheUnusedReadBudgetOnlyWhenLent) {
  for (bool lend : {false, true}) {
    MemoryStore store = MemoryStore::from_image(std::vector<std::uint8_t>(64 * P, 0));
    // Write budget 4 pages, read budget 32 pages, of which 8 hold read pages.
    CachedFile file(store.backend(), P, 32 * P, 4 * P, lend);
    for (std::uint64_t i = 32; i < 40; ++i) ASSERT_TRUE(file.read(i * P, P, true, {}));
    for (std::uint64_t i = 0; i < 20; ++i) {
      auto page = file.write(i * P, P, /*overwrite=*/true);
      ASSERT_TRUE(page.has_value());
      page->memory_mut()[0] = static_cast<std::uint8_t>(i + 1);
    }
    // Lent: 4 + 24 pages fit, so nothing was written yet; not lent: 16 pages went early.
    EXPECT_EQ(store.write_count() == 0, lend);
    EXPECT_EQ(file.in_write_buffer(0), lend);
    // Reading more while the write buffer holds 16 borrowed pages keeps the read cache within
    // what is left of its budget (32 - 16 pages) for the new pages.
    for (std::uint64_t i = 40; i < 64; ++i) ASSERT_TRUE(file.read(i * P, P, true, {}));
    if (lend) {
      EXPECT_LE(file.read_cache_bytes(), 16 * P + P);
    }
    ASSERT_TRUE(file.flush_write_buffer().has_value());
    const auto contents = store.contents();
    for (std::uint64_t i = 0; i < 20; ++i) EXPECT_EQ(contents[i * P], i + 1);
  }
}

}  // namespace
}  // namespace zorv
