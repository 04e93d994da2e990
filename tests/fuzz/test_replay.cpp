// The damaged-file fuzzer's kept corpus (inputs of long runs that reached new code) and its seeds,
// each run once through the fuzzer's own entry point, built by the project's compiler: plainly in
// the plain tree, under AddressSanitizer and UndefinedBehaviorSanitizer in the sanitizer tree.
// Mutating runs need clang's libFuzzer and are for scripts/fuzz by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/seeds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zorv::fuzz {
namespace {

namespace fs = std::filesystem;

// The inputs are split into this many parts, one test each, so that CTest runs them side by side.
constexpr int PARTS = 8;

std::vector<Seed> kept_corpus() {
  std::vector<Seed> inputs;
  for (const auto& entry : fs::directory_iterator(fs::path(TEST_SOURCE_DIR) / "corpus")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.push_back({entry.path().filename().string(),
                      {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
  }
  std::ranges::sort(inputs, {}, &Seed::name);
  return inputs;
}

class Replay : public testing::TestWithParam<int> {};

TEST(ReplayCorpus, IsThere) {
  // A corpus that went missing would make every part pass with nothing replayed.
  EXPECT_GT(kept_corpus().size(), 100u);
  EXPECT_GT(seed_inputs().size(), 10u);
}

TEST_P(Replay, EveryKeptInputAndSeedOnce) {
  std::vector<Seed> inputs = kept_corpus();
  std::ranges::move(seed_inputs(), std::back_inserter(inputs));
  int ran = 0;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < inputs.size(); i += PARTS) {
    // A crash or a sanitizer report ends the process: the last name printed is its input.
    std::fprintf(stderr, "replay %s\n", inputs[i].name.c_str());
    LLVMFuzzerTestOneInput(inputs[i].input.data(), inputs[i].input.size());
    ++ran;
  }
  std::printf("replayed %d inputs\n", ran);
  EXPECT_GT(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(Part, Replay, testing::Range(0, PARTS));

}  // namespace
}  // namespace zorv::fuzz
