// libFuzzer entry: the fuzzed bytes are a whole data file (see damaged_file.hpp).

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/damaged_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorv::fuzz::check_damaged_file(data, size);
  return 0;
}
