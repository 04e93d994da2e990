#pragma once

// A watchdog for a test that could hang: when the guarded block has not ended within its time,
// it prints where each thread of the process stands (state, wait channel, and every stack as gdb
// sees it) and ends the process with a failure, so that the test command fails instead of
// hanging.
//
//   {
//     testing::Vigia vigia("the reopen after a failed enqueue", std::chrono::seconds(60));
//     ... calls that must return ...
//   }

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pratovia::testing {

// Each thread of process `pid` (id, name, state letter, wait channel), then every thread's
// stack as gdb sees it.
std::string fios_e_pilhas(pid_t pid);
// The same for this process.
std::string onde_estao_os_fios();

class Vigia {
 public:
  // `antes` runs first when time is up: it gives back what the test holds (descriptors that
  // gdb and the listing need, say).
  Vigia(std::string o_que, std::chrono::milliseconds prazo, std::function<void()> antes = {});
  ~Vigia();  // the block ended in time
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

 private:
  std::mutex guarda_;
  std::condition_variable acabou_;
  bool fim_ = false;
  std::thread fio_;
};

}  // namespace pratovia::testing
