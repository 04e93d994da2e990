#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/tree_store/page_store/base.hpp"

namespace zorv {
namespace {

bool all_bytes_are(const PageBuffer& buffer, std::uint8_t value) {
  return std::all_of(buffer.bytes.begin(), buffer.bytes.end(),
                     [&](std::uint8_t b) { return b == value; });
}

// Released buffers are handed out again: a new one must still start as zeros (bytes the engine
// never writes reach the file), a copy must carry exactly its source's bytes, and live buffers
// must never share memory. Pooled lengths, and lengths outside the pool (the long ones are mapped
// each on its own, whole pages or not).
TEST(PageBuffers, ReusedBuffersStartAsZerosCopiesMatchAndLiveOnesNeverOverlap) {
  for (std::size_t len : {std::size_t{320}, std::size_t{512}, std::size_t{4096}, std::size_t{65536},
                          std::size_t{131072}, std::size_t{200000}}) {
    // More than one slab's worth of the pooled lengths, a few megabytes at most.
    const std::size_t count = std::clamp<std::size_t>((std::size_t{4} << 20) / len, 40, 600);
    for (int round = 0; round < 3; ++round) {
      std::vector<SharedPageBuffer> live;
      for (std::size_t i = 0; i < count; ++i) {
        SharedPageBuffer buffer = make_page_buffer(len);
        ASSERT_EQ(buffer->bytes.size(), len);
        ASSERT_TRUE(all_bytes_are(*buffer, 0)) << len << " round " << round;
        std::fill(buffer->bytes.begin(), buffer->bytes.end(),
                  static_cast<std::uint8_t>(i % 251 + 1));
        live.push_back(std::move(buffer));
      }
      for (std::size_t i = 0; i < live.size(); ++i) {
        ASSERT_TRUE(all_bytes_are(*live[i], static_cast<std::uint8_t>(i % 251 + 1))) << len;
      }
      SharedPageBuffer copy = copy_page_buffer(*live[7]);
      EXPECT_NE(copy->bytes.data(), live[7]->bytes.data());
      EXPECT_TRUE(all_bytes_are(*copy, 8)) << len;
      EXPECT_EQ(copy.use_count(), 1);
      // Everything goes back for the next round, dirty.
    }
  }
}

}  // namespace
}  // namespace zorv
