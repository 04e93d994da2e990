// Inputs the damaged-file fuzzer found faults with, replayed through the fuzzer's own pass
// (tests/fuzz/damaged_file.hpp): each must end with error values, never an abort or a sanitizer
// report. An input names a small valid base file and byte patches over it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/fuzz/damaged_file.hpp"

namespace zorv {
namespace {

struct Finding {
  const char* what;
  std::vector<std::uint8_t> input;
};

const Finding FINDINGS[] = {
    // 76 bytes of garbage over the keys of the system-table catalogue leaf of a cleanly closed
    // file: the commit no longer finds the definition of a system table it staged (it used to
    // abort with "staged table missing from its catalogue").
    {"damaged catalogue leaf, then commit",
     {0x02, 0x40, 0x30, 0x00, 0x00, 0x4c, 0x3e, 0x3e, 0x67, 0x72, 0x61, 0x6e,
      0x64, 0x65, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e,
      0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x01, 0xc7, 0xb7, 0x36}},
    // One byte of a leaf of the 400-pair file: the in-place update of a value whose key the
    // lookup had found walked to a leaf without it (it used to abort with "found").
    {"damaged leaf, then in-place update", {0x06, 0x5d, 0x30, 0x00, 0x00, 0x01, 0x36}},
    // Two bytes of the header's region size in a file left in use: the repair rebuilt
    // allocators for the larger regions and could not write them back into the region's header
    // pages (it used to abort with "allocator state fits the region header pages").
    {"region size grown past its header pages, then repair",
     {0x03, 0x15, 0x00, 0x00, 0x00, 0x02, 0x02, 0x02}},
    // Patches that leave the header more region header pages than its allocators need: a
    // commit that grew the file laid out the new regions with the smallest header instead of
    // the file's own (it used to abort with "layout.full_region_layout() ==
    // self.full_region_layout()").
    {"more region header pages than needed, then growth",
     {0x09, 0x01, 0x07, 0x00, 0x07, 0x09, 0x10, 0xf9, 0x00, 0x04, 0x00, 0x00, 0x60, 0x20,
      0x00, 0x10, 0x00, 0x00, 0x00, 0x09, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}},
};

TEST(FuzzRegressions, DamagedFilesEndInErrors) {
  for (const auto& f : FINDINGS) {
    SCOPED_TRACE(f.what);
    fuzz::check_damaged_file(f.input.data(), f.input.size());
  }
}

// Child pointers sent back up the tree with every checksum recomputed (the fuzzer's structure
// patches), in clean and in-use files: writes through such a cycle used to recurse until the
// stack ran out.
TEST(FuzzRegressions, CyclesInEveryBaseFileEndInErrors) {
  const auto& bases = fuzz::base_images();
  for (std::size_t b = 0; b < bases.size(); ++b) {
    for (std::uint8_t target = 0; target < 3; ++target) {
      for (std::uint8_t which : {0, 1, 2, 5, 11, 40}) {
        SCOPED_TRACE(::testing::Message()
                     << "base " << b << " target " << int(target) << " entry " << int(which));
        const std::vector<std::uint8_t> input{static_cast<std::uint8_t>(b), target, which, 0, 0, 0};
        fuzz::check_damaged_file(input.data(), input.size());
      }
    }
  }
}

// The structure patch finds the branches of the three-level file and keeps its checksums whole.
TEST(FuzzRegressions, StructurePatchesReachEveryLevel) {
  auto image = fuzz::base_images().at(8);
  const auto slots = fuzz::branch_child_slots(image);
  std::size_t deepest = 0;
  for (const auto& s : slots) deepest = std::max(deepest, s.table_path.size());
  EXPECT_GE(deepest, 2u);
  ASSERT_FALSE(slots.empty());
  ASSERT_TRUE(fuzz::point_child_at(image, slots.back(), fuzz::ChildTarget::Root));
  // Every checksum agrees, so the damage is found only by the shape of the tree: a read of the
  // whole table meets it as Corrupted.
  auto file = std::make_shared<fuzz::ImageBackend::Image>();
  file->bytes = image;
  auto db = Database::open(std::make_unique<fuzz::ImageBackend>(file), true, fuzz::fuzz_options());
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  auto rx = db->begin_read();
  ASSERT_TRUE(rx.has_value());
  auto blobs = rx->open_table<StrType, BytesType>(fuzz::BLOBS_TABLE);
  ASSERT_TRUE(blobs.has_value());
  auto it = blobs->iter();
  bool corrupted = !it && it.error().is<StorageError::Corrupted>();
  for (int i = 0; it && i < 1000 && !corrupted; ++i) {
    auto e = it->next();
    if (!e) corrupted = e.error().is<StorageError::Corrupted>();
    if (!e || !*e) break;
  }
  EXPECT_TRUE(corrupted);
}

// The base files the inputs refer to must not change, or the inputs above test nothing: the
// system-table catalogue leaf patched above is where it was.
TEST(FuzzRegressions, BaseFilesAreStable) {
  const auto& bases = fuzz::base_images();
  ASSERT_EQ(bases.size(), 10u);
  const auto& base = bases[2];
  ASSERT_GT(base.size(), 0x3040u + 76);
  const std::string_view window(reinterpret_cast<const char*>(base.data()) + 0x3000, 0x1000);
  EXPECT_NE(window.find("allocator_state"), std::string_view::npos);
  EXPECT_NE(window.find("data_pages_allocated"), std::string_view::npos);
}

}  // namespace
}  // namespace zorv
