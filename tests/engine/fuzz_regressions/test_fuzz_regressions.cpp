// Inputs the damaged-file fuzzer found faults with, replayed through the fuzzer's own pass
// (tests/fuzz/damaged_file.hpp): each must end with error values, never an abort or a sanitizer
// report. An input names a small valid base file and byte patches over it.

#include <gtest/gtest.h>

#include <cstdint>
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
};

TEST(FuzzRegressions, DamagedFilesEndInErrors) {
  for (const auto& f : FINDINGS) {
    SCOPED_TRACE(f.what);
    fuzz::check_damaged_file(f.input.data(), f.input.size());
  }
}

// The base files the inputs refer to must not change, or the inputs above test nothing: the
// system-table catalogue leaf patched above is where it was.
TEST(FuzzRegressions, BaseFilesAreStable) {
  const auto& bases = fuzz::base_images();
  ASSERT_EQ(bases.size(), 8u);
  const auto& base = bases[2];
  ASSERT_GT(base.size(), 0x3040u + 76);
  const std::string_view window(reinterpret_cast<const char*>(base.data()) + 0x3000, 0x1000);
  EXPECT_NE(window.find("allocator_state"), std::string_view::npos);
  EXPECT_NE(window.find("data_pages_allocated"), std::string_view::npos);
}

}  // namespace
}  // namespace zorv
