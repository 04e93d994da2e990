#pragma once

// The fuzzer's seed inputs, in the input form of damaged_file.hpp: every base file untouched,
// and with a few damaged bytes in its header, its first pages and spread over the rest; with
// structure patches; plus its first pages alone as a raw file. make_seeds writes them to a folder
// for libFuzzer; the replay test runs them in memory.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fuzz/damaged_file.hpp"

namespace zorv::fuzz {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> input;
};

inline void add_patch(std::vector<std::uint8_t>& input, std::uint32_t offset,
                      const std::vector<std::uint8_t>& bytes) {
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  input.push_back(static_cast<std::uint8_t>(bytes.size()));
  input.insert(input.end(), bytes.begin(), bytes.end());
}

inline std::vector<Seed> seed_inputs() {
  std::vector<Seed> seeds;
  const auto& bases = base_images();
  for (std::size_t b = 0; b < bases.size(); ++b) {
    const auto base = static_cast<std::uint8_t>(b);
    seeds.push_back({fmt::format("base-{}", b), {base}});
    const auto size = static_cast<std::uint32_t>(bases[b].size());
    const std::uint32_t spots[] = {7,
                                   40,
                                   200,
                                   4096 + 3,
                                   2 * 4096 + 17,
                                   3 * 4096 + 64,
                                   size / 3,
                                   size / 2 + 11,
                                   size - 4096 + 5};
    for (std::uint32_t spot : spots) {
      std::vector<std::uint8_t> input{base};
      add_patch(input, spot, {static_cast<std::uint8_t>(bases[b][spot] ^ 0x5a)});
      seeds.push_back({fmt::format("base-{}-at-{}", b, spot), std::move(input)});
    }
    std::vector<std::uint8_t> several{base};
    for (std::uint32_t page = 1; page < 8; ++page)
      add_patch(several, page * 4096 + 9, {0, 0, 0, 0});
    seeds.push_back({fmt::format("base-{}-zeroed", b), std::move(several)});
    // Structure patches: a child pointer sent back up the tree with its checksums recomputed,
    // for each target, at a few branch child entries.
    for (std::uint8_t target = 0; target < 3; ++target) {
      for (std::uint32_t which : {0u, 7u, 0xffffffu}) {
        seeds.push_back(
            {fmt::format("base-{}-cycle-{}-{}", b, target, which),
             {base, target, static_cast<std::uint8_t>(which), static_cast<std::uint8_t>(which >> 8),
              static_cast<std::uint8_t>(which >> 16), 0}});
      }
    }
    // Raw: the first pages alone, a file shorter than its header says.
    std::vector<std::uint8_t> raw{RAW_INPUT};
    raw.insert(raw.end(), bases[b].begin(), bases[b].begin() + std::min<std::size_t>(8192, size));
    seeds.push_back({fmt::format("raw-{}", b), std::move(raw)});
  }
  return seeds;
}

}  // namespace zorv::fuzz
