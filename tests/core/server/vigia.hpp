#pragma once

// A watchdog for a test that could hang: when `prazo` passes before it goes out of scope, it
// runs `antes` (to give back what the test holds, such as descriptors that gdb would need),
// prints every thread's stack (gdb) and aborts, so that the run fails showing where it stood.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace pratovia::testing {

class Vigia {
 public:
  explicit Vigia(std::chrono::seconds prazo, std::function<void()> antes = {})
      : fio_([this, prazo, antes = std::move(antes)] {
          std::unique_lock lock(guarda_);
          if (fim_cv_.wait_for(lock, prazo, [this] { return fim_; })) return;
          if (antes) antes();
          std::fprintf(stderr, "watchdog: the test did not end within %lld s; stacks:\n",
                       static_cast<long long>(prazo.count()));
          const std::string comando =
              "timeout -k 5 90 gdb -p " + std::to_string(::getpid()) +
              " -batch -nx -q -ex 'set pagination off' -ex 'thread apply all bt' 1>&2";
          (void)std::system(comando.c_str());
          std::abort();
        }) {}
  ~Vigia() {
    {
      std::lock_guard lock(guarda_);
      fim_ = true;
    }
    fim_cv_.notify_all();
    fio_.join();
  }
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

 private:
  std::mutex guarda_;
  std::condition_variable fim_cv_;
  bool fim_ = false;
  std::thread fio_;
};

}  // namespace pratovia::testing
