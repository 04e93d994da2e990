// A real process commits in a loop and reports each acknowledged commit through a pipe; it is
// killed with SIGKILL at random moments, and every acknowledged commit must be in the file
// when it is reopened. PRATOVIA_KILL_ROUNDS sets the number of kills (default 30).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/db.hpp"
#include "engine/file_backend.hpp"
#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

std::expected<Database, DatabaseError> open_file(const std::filesystem::path& path) {
  auto backend = FileBackend::open_path(path);
  if (!backend) return std::unexpected(backend.error());
  return Database::open(std::move(*backend), true, store_options());
}

// The child: continue the sequence from the stored counter, one durable commit per number.
[[noreturn]] void child_loop(const std::filesystem::path& path, int report_fd) {
  auto db = open_file(path);
  if (!db) _exit(2);
  std::uint64_t n = 0;
  {
    auto rx = db->begin_read();
    if (!rx) _exit(3);
    if (auto meta = rx->open_table<StrType, U64Type>("meta")) {
      auto v = meta->get("ultimo");
      if (v && *v) n = *(*v)->value();
    }
  }
  while (true) {
    ++n;
    auto tx = db->begin_write();
    if (!tx) _exit(4);
    {
      auto outbox = tx->open_table<U64Type, StrType>("outbox");
      auto meta = tx->open_table<StrType, U64Type>("meta");
      if (!outbox || !meta) _exit(5);
      if (!outbox->insert(n, fmt::format("operação {}", n))) _exit(6);
      if (!meta->insert("ultimo", n)) _exit(6);
      if (n > 20 && !outbox->remove(n - 20)) _exit(6);
    }
    if (!std::move(*tx).commit()) _exit(7);
    if (write(report_fd, &n, sizeof n) != sizeof n) _exit(8);
  }
}

TEST(KillTest, EveryAcknowledgedCommitSurvivesSigkill) {
  int rounds = 30;
  if (const char* env = std::getenv("PRATOVIA_KILL_ROUNDS")) rounds = std::max(1, std::atoi(env));
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("zorv-kill-{}-{}", getpid(), std::random_device{}());
  std::filesystem::create_directories(dir);
  const auto path = dir / "pratovia.zorv";
  {
    // Created here: a creation cut short leaves a file without its magic, refused by design.
    auto created = open_file(path);
    ASSERT_TRUE(created.has_value());
  }
  std::mt19937_64 rng(42);
  std::uint64_t acknowledged = 0;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_loop(path, fds[1]);
    }
    close(fds[1]);
    // Wait for its first acknowledged commit (its open may repair first), let it go on for a
    // random while, then kill it mid-flight.
    std::uint64_t first = 0;
    const bool reported = read(fds[0], &first, sizeof first) == sizeof first;
    if (reported) acknowledged = std::max(acknowledged, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(reported && WIFSIGNALED(status))
        << "child ended on its own with " << WEXITSTATUS(status);
    std::uint64_t n = 0;
    while (read(fds[0], &n, sizeof n) == sizeof n) acknowledged = std::max(acknowledged, n);
    close(fds[0]);

    auto db = open_file(path);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    auto rx = db->begin_read();
    ASSERT_TRUE(rx.has_value());
    if (acknowledged == 0) continue;
    auto meta = rx->open_table<StrType, U64Type>("meta");
    ASSERT_TRUE(meta.has_value()) << round;
    auto last = meta->get("ultimo");
    ASSERT_TRUE(last.has_value() && last->has_value());
    const std::uint64_t stored = *(*last)->value();
    ASSERT_GE(stored, acknowledged) << "round " << round;
    ASSERT_LE(stored, acknowledged + 1) << "round " << round;  // at most the one in flight
    auto outbox = rx->open_table<U64Type, StrType>("outbox");
    ASSERT_TRUE(outbox.has_value());
    for (std::uint64_t k = stored > 19 ? stored - 19 : 1; k <= stored; ++k) {
      auto v = outbox->get(k);
      ASSERT_TRUE(v.has_value() && v->has_value()) << "round " << round << " key " << k;
      EXPECT_EQ(*(*v)->value(), fmt::format("operação {}", k));
    }
    acknowledged = stored;
  }
  EXPECT_GT(acknowledged, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv
