// A real process commits in a loop and reports each acknowledged commit through a pipe; it is
// killed with SIGKILL, and every acknowledged commit must be in the file when it is opened again.
// Nobody closes the file between children, as the program never closes its store: each child's
// open repairs what the one before left in use. Some kills land inside that repair, some while a
// transaction that was never committed has grown the file, some between commits. A kill into the
// open is aimed at one of the open's own writes, syncs and length changes: the parent first opens
// a copy of the file to count them, and the child kills itself at the chosen one. The parent
// checks from the child's reports that it died after its open began and before it ended.
// PRATOVIA_KILL_ROUNDS sets the number of kills (default 30).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include "engine/db.hpp"
#include "engine/file_backend.hpp"
#include "tests/engine/db/db_fixture.hpp"
#include "tests/support/forwarding_backend.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

std::expected<Database, DatabaseError> open_file(const std::filesystem::path& path) {
  auto backend = FileBackend::open_path(path);
  if (!backend) return std::unexpected(backend.error());
  return Database::open(std::move(*backend), true, store_options());
}

// What a child tells the parent, one message per write (well below the pipe's atomic size).
struct Report {
  enum Kind : std::uint64_t { Opening, Opened, Committed, Grown, Dying } kind;
  // Opened: the stored counter; Committed: the number just committed; Dying: the file event
  // that the child kills itself at.
  std::uint64_t value;
};

// Where a round's kill is aimed.
enum class Aim { IntoTheOpen, WhileGrown, BetweenCommits };

void report(int fd, Report r) {
  if (write(fd, &r, sizeof r) != sizeof r) _exit(8);
}

// Forwards to the data file and counts its writes, syncs and length changes. At the
// `kill_at`-th (never when 0) it reports the number and kills its own process before the call
// reaches the file.
class CountingBackend final : public test::ForwardingBackend {
 public:
  CountingBackend(std::unique_ptr<Backend> file, std::uint64_t kill_at, int report_fd)
      : ForwardingBackend(std::move(file)), kill_at_(kill_at), report_fd_(report_fd) {}

  std::uint64_t events() const { return events_; }

  std::expected<void, IoError> set_len(std::uint64_t len) override {
    event();
    return ForwardingBackend::set_len(len);
  }
  std::expected<void, IoError> sync_data(bool eventual) override {
    event();
    return ForwardingBackend::sync_data(eventual);
  }
  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override {
    event();
    return ForwardingBackend::write(offset, data);
  }
  std::expected<void, IoError> write_gather(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    event();
    return ForwardingBackend::write_gather(offset, pieces);
  }

 private:
  void event();

  const std::uint64_t kill_at_;
  const int report_fd_;
  // One writer at a time: the engine's file calls come from the thread that commits.
  std::atomic<std::uint64_t> events_{0};
};

void CountingBackend::event() {
  const std::uint64_t n = ++events_;
  if (n != kill_at_) return;
  report(report_fd_, {Report::Dying, n});
  ::raise(SIGKILL);
}

// Opens the file through a counting backend; `counted` is left pointing at it.
std::expected<Database, DatabaseError> open_counted(const std::filesystem::path& path,
                                                    std::uint64_t kill_at, int report_fd,
                                                    const CountingBackend*& counted) {
  auto file = FileBackend::open_path(path);
  if (!file) return std::unexpected(file.error());
  auto backend = std::make_unique<CountingBackend>(std::move(*file), kill_at, report_fd);
  counted = backend.get();
  return Database::open(std::move(backend), true, store_options());
}

// The writes, syncs and length changes that an open of the file makes, counted on a copy.
std::uint64_t events_of_open(const std::filesystem::path& path) {
  const auto copy = std::filesystem::path(path).concat(".probe");
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  std::uint64_t events = 0;
  {
    const CountingBackend* counted = nullptr;
    auto db = open_counted(copy, 0, -1, counted);
    EXPECT_TRUE(db.has_value()) << to_string(db.error());
    if (db) events = counted->events();
  }
  std::filesystem::remove(copy);
  return events;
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
// `kill_at` (when not 0) is the file event at which the child kills itself.
[[noreturn]] void child_loop(const std::filesystem::path& path, int fd, Aim aim,
                             std::uint64_t kill_at) {
  report(fd, {Report::Opening, 0});
  const CountingBackend* counted = nullptr;
  auto db = open_counted(path, kill_at, fd, counted);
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
  // Kills aimed into the open, and how many of them the child's reports place inside it.
  int into_the_open = 0, inside_the_open = 0;
  for (int round = 0; round < rounds; ++round) {
    const Aim aim = round % 3 == 0   ? Aim::BetweenCommits
                    : round % 3 == 1 ? Aim::WhileGrown
                                     : Aim::IntoTheOpen;
    SCOPED_TRACE(fmt::format("round {}", round));
    // Any of the open's file events, from its first to its last.
    std::uint64_t kill_at = 0, open_events = 0;
    if (aim == Aim::IntoTheOpen) {
      open_events = events_of_open(path);
      ASSERT_GT(open_events, 0u);
      kill_at = 1 + rng() % open_events;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child_loop(path, fds[1], aim, kill_at);
    }
    close(fds[1]);

    // Every report up to the kill, then the rest once the child is gone.
    std::vector<Report> reports;
    Report r{};
    const bool open_started = read_report(fds[0], r) && r.kind == Report::Opening;
    auto read_until = [&](Report::Kind kind) {
      while (read_report(fds[0], r)) {
        reports.push_back(r);
        if (r.kind == kind) return;
      }
    };
    switch (aim) {
      case Aim::IntoTheOpen:
        // The child kills itself.
        break;
      case Aim::WhileGrown:
        read_until(Report::Grown);
        break;
      case Aim::BetweenCommits:
        read_until(Report::Committed);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
        break;
    }
    if (aim != Aim::IntoTheOpen) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (read_report(fds[0], r)) reports.push_back(r);
    close(fds[0]);
    ASSERT_TRUE(open_started && WIFSIGNALED(status))
        << "child ended on its own with " << WEXITSTATUS(status);

    if (aim == Aim::IntoTheOpen) {
      ++into_the_open;
      const bool opened = std::any_of(reports.begin(), reports.end(),
                                      [](const Report& got) { return got.kind == Report::Opened; });
      const bool died_at_aim = !reports.empty() && reports.back().kind == Report::Dying &&
                               reports.back().value == kill_at;
      EXPECT_TRUE(died_at_aim) << "the child was not killed at event " << kill_at;
      EXPECT_FALSE(opened) << "the child's open ended before its event " << kill_at;
      if (died_at_aim && !opened) ++inside_the_open;
    }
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
  std::printf("kills aimed into the open: %d, landed inside it: %d\n", into_the_open,
              inside_the_open);
  RecordProperty("kills_into_the_open", into_the_open);
  RecordProperty("kills_inside_the_open", inside_the_open);
  // The probe and the child open the same bytes, so their opens make the same calls: every
  // aimed kill lands inside the open.
  EXPECT_EQ(inside_the_open, into_the_open);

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
