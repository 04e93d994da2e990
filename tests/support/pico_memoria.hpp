#pragma once

// The process's peak resident memory (VmHWM), for tests and benchmarks that bound what one step
// costs: reset the peak to what is resident now, run the step, read the peak again.

#include <cstdint>
#include <fstream>
#include <string>

namespace pratovia::testing {

// VmHWM in bytes; 0 when it cannot be read.
inline std::uint64_t pico_memoria() {
  std::ifstream status("/proc/self/status");
  std::string linha;
  while (std::getline(status, linha))
    if (linha.starts_with("VmHWM:")) return std::stoull(linha.substr(6)) * 1024;
  return 0;
}

// False when the kernel refused the reset.
inline bool repor_pico_memoria() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return clear_refs.good();
}

}  // namespace pratovia::testing
