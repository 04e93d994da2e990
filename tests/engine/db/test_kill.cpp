// A real process commits in a loop and reports each acknowledged commit through a pipe; it is
// killed with SIGKILL at random moments, and every acknowledged commit must be in the file
// when it is opened again. Nobody closes the file between children, as the program never closes
// its store: each child's open repairs what the one before left in use, and some kills land
// inside that repair, some while a transaction that was never committed has grown the file,
// some between commits. PRATOVIA_KILL_ROUNDS sets the number of kills (default 30).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "engine/db.hpp"
#include "engine/file_backend.hpp"
#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;
using Clock = std::chrono::steady_clock;

std::expected<Database, DatabaseError> open_file(const std::filesystem::path& path) {
  auto backend = FileBackend::open_path(path);
  if (!backend) return std::unexpected(backend.error());
  return Database::open(std::move(*backend), true, store_options());
}

// What a child tells the parent, one message per write (well below the pipe's atomic size).
struct Report {
  enum Kind : std::uint64_t { Opening, Opened, Committed, Grown } kind;
  std::uint64_t value;  // Opened: the stored counter; Committed: the number just committed
};

// Where a round's kill is aimed.
enum class Aim { IntoTheOpen, WhileGrown, BetweenCommits };

void report(int fd, Report r) {
  if (write(fd, &r, sizeof r) != sizeof r) _exit(8);
}

// The last 20 numbers up to `n` are in the outbox, each with its own text.
bool outbox_holds_up_to(const Database& db, std::uint64_t n) {
  auto rx = db.begin_read();
  if (!rx) return false;
  auto outbox = rx->open_table<U64Type, StrType>("outbox");
  if (!outbox) return n == 0;
  for (std::uint64_t k = n > 19 ? n - 19 : 1; k <= n; ++k) {
    auto v = outbox->get(k);
    if (!v || !*v || *(*v)->value() != fmt::format("operação {}", k)) return false;
  }
  return true;
}

std::optional<std::uint64_t> stored_counter(const Database& db) {
  auto rx = db.begin_read();
  if (!rx) return std::nullopt;
  auto meta = rx->open_table<StrType, U64Type>("meta");
  if (!meta) return 0;
  auto v = meta->get("ultimo");
  if (!v) return std::nullopt;
  return *v ? *(*v)->value() : 0;
}

// The child: open the file as the previous child left it, then either grow it by a transaction
// that is never committed and wait for the kill, or continue the sequence from the stored
// counter, one durable commit per number.
[[noreturn]] void child_loop(const std::filesystem::path& path, int fd, Aim aim) {
  report(fd, {Report::Opening, 0});
  auto db = open_file(path);
  if (!db) _exit(2);
  const auto stored = stored_counter(*db);
  if (!stored) _exit(3);
  std::uint64_t n = *stored;
  if (!outbox_holds_up_to(*db, n)) _exit(9);
  report(fd, {Report::Opened, n});
  if (aim == Aim::WhileGrown) {
    auto tx = db->begin_write();
    if (!tx) _exit(4);
    auto import = tx->open_table<U64Type, StrType>("import");
    if (!import) _exit(5);
    std::error_code ec;
    const auto before = std::filesystem::file_size(path, ec);
    for (std::uint64_t k = 0; !ec && std::filesystem::file_size(path, ec) == before; ++k) {
      if (k == 1000 || !import->insert(k, std::string(100'000, 'i'))) _exit(6);
    }
    if (ec) _exit(6);
    report(fd, {Report::Grown, 0});
    while (true) pause();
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
    report(fd, {Report::Committed, n});
  }
}

bool read_report(int fd, Report& r) {
  return read(fd, &r, sizeof r) == sizeof r;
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
  // The longest open seen so far: kills aimed into the open wait a random part of it.
  auto longest_open = std::chrono::microseconds(2000);
  for (int round = 0; round < rounds; ++round) {
    const Aim aim = round % 3 == 0   ? Aim::BetweenCommits
                    : round % 3 == 1 ? Aim::WhileGrown
                                     : Aim::IntoTheOpen;
    SCOPED_TRACE(fmt::format("round {}", round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_loop(path, fds[1], aim);
    }
    close(fds[1]);

    // Every report up to the kill, then the rest once the child is gone.
    std::vector<Report> reports;
    Report r{};
    const bool open_started = read_report(fds[0], r) && r.kind == Report::Opening;
    const auto opening = Clock::now();
    // Reads reports until one of `kind`, timing the open on the way.
    auto read_until = [&](Report::Kind kind) {
      while (read_report(fds[0], r)) {
        reports.push_back(r);
        if (r.kind == Report::Opened) {
          longest_open = std::max(
              longest_open,
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - opening));
        }
        if (r.kind == kind) return;
      }
    };
    switch (aim) {
      case Aim::IntoTheOpen:
        std::this_thread::sleep_for(std::chrono::microseconds(
            rng() % static_cast<std::uint64_t>(longest_open.count() + 1)));
        break;
      case Aim::WhileGrown:
        read_until(Report::Grown);
        break;
      case Aim::BetweenCommits:
        read_until(Report::Committed);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
        break;
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (read_report(fds[0], r)) reports.push_back(r);
    close(fds[0]);
    ASSERT_TRUE(open_started && WIFSIGNALED(status))
        << "child ended on its own with " << WEXITSTATUS(status);

    for (const Report& got : reports) {
      if (got.kind == Report::Opened) {
        // What the child found: every commit acknowledged before, at most the one in flight.
        ASSERT_GE(got.value, acknowledged);
        ASSERT_LE(got.value, acknowledged + 1);
        acknowledged = got.value;
      } else if (got.kind == Report::Committed) {
        acknowledged = std::max(acknowledged, got.value);
      }
    }
  }

  auto db = open_file(path);
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  const auto stored = stored_counter(*db);
  ASSERT_TRUE(stored.has_value());
  EXPECT_GE(*stored, acknowledged);
  EXPECT_LE(*stored, acknowledged + 1);
  EXPECT_TRUE(outbox_holds_up_to(*db, *stored));
  EXPECT_GT(acknowledged, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv
