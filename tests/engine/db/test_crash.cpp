// Crash consistency on the in-memory store: a failure at every sync point and at random
// writes, then crash images that keep none, some or a torn part of the unsynced writes. Every
// reopen must hold exactly the acknowledged commits, or those and the one in flight.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/engine/db/db_fixture.hpp"

namespace zorv {
namespace {

using namespace zorv::testing;

constexpr int COMMITS = 20;

using Contents = std::map<std::uint64_t, std::string>;

// The table after the first n commits of the workload below.
Contents expected_after(int n) {
  Contents c;
  for (int k = 1; k <= n; ++k) {
    c[static_cast<std::uint64_t>(k)] =
        fmt::format("valor {} {}", k, std::string(k * 37 % 900, 'v'));
    c[0] = fmt::format("contador {}", k);
    if (k > 5) c.erase(static_cast<std::uint64_t>(k - 5));
  }
  return c;
}

// Commit k of the workload; false when the commit (or its transaction) failed.
bool commit_step(const Database& db, int k) {
  auto tx = db.begin_write();
  if (!tx) return false;
  {
    auto t = tx->open_table<U64Type, StrType>("outbox");
    if (!t) return false;
    auto key = static_cast<std::uint64_t>(k);
    if (!t->insert(key, fmt::format("valor {} {}", k, std::string(k * 37 % 900, 'v')))) {
      return false;
    }
    if (!t->insert(0, fmt::format("contador {}", k))) return false;
    if (k > 5 && !t->remove(key - 5)) return false;
  }
  return std::move(*tx).commit().has_value();
}

std::optional<Contents> read_all(const Database& db) {
  auto rx = db.begin_read();
  if (!rx) return std::nullopt;
  Contents c;
  auto t = rx->open_table<U64Type, StrType>("outbox");
  if (!t) return t.error().is<TableError::TableDoesNotExist>() ? std::optional(c) : std::nullopt;
  auto it = t->iter();
  if (!it) return std::nullopt;
  while (true) {
    auto e = it->next();
    if (!e) return std::nullopt;
    if (!*e) break;
    c[*(*e)->first.value()] = std::string(*(*e)->second.value());
  }
  return c;
}

// Reopens the image and checks that it holds `acknowledged` commits (or one more), and that
// the reopened file takes further commits and a clean reopen.
void check_image(std::vector<std::uint8_t> image, int acknowledged, const std::string& what) {
  MemoryStore store = MemoryStore::from_image(std::move(image));
  int held = 0;
  {
    auto db = Database::open(store.backend(), true, store_options());
    ASSERT_TRUE(db.has_value()) << what << ": " << to_string(db.error());
    auto contents = read_all(*db);
    ASSERT_TRUE(contents.has_value()) << what;
    if (*contents == expected_after(acknowledged)) {
      held = acknowledged;
    } else if (*contents == expected_after(acknowledged + 1)) {
      held = acknowledged + 1;
    } else {
      FAIL() << what << ": holds neither " << acknowledged << " nor " << acknowledged + 1
             << " commits (" << contents->size() << " entries)";
    }
    for (int k = held + 1; k <= held + 3; ++k) ASSERT_TRUE(commit_step(*db, k)) << what;
  }
  Database db = open_db(store);
  auto contents = read_all(db);
  ASSERT_TRUE(contents.has_value()) << what;
  EXPECT_EQ(*contents, expected_after(held + 3)) << what;
}

// Runs the workload with one injected failure; returns the acknowledged commit count.
int run_until_failure(MemoryStore& store, const std::function<void()>& inject) {
  auto db = Database::open(store.backend(), true, store_options());
  EXPECT_TRUE(db.has_value());
  if (!db) return 0;
  inject();
  int acknowledged = 0;
  for (int k = 1; k <= COMMITS; ++k) {
    if (!commit_step(*db, k)) break;
    acknowledged = k;
  }
  return acknowledged;
}

void check_images_of(const MemoryStore& store, int acknowledged, const std::string& what,
                     std::uint64_t seed) {
  check_image(store.crash_image_dropping_unsynced(), acknowledged, what + " dropped");
  for (std::uint64_t s = 0; s < 3; ++s) {
    check_image(store.crash_image_random(seed * 7 + s), acknowledged,
                fmt::format("{} random {}", what, s));
  }
  auto pending = store.pending();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].kind != test::PendingOp::Kind::Write || pending[i].data.size() < 1024) continue;
    check_image(store.crash_image_torn(i, 1), acknowledged, fmt::format("{} torn {}", what, i));
    break;
  }
}

TEST(CrashConsistency, FailureAtEverySyncPoint) {
  // Count the syncs of a full run first.
  std::uint64_t total_syncs = 0;
  {
    MemoryStore store;
    run_until_failure(store, [] {});
    total_syncs = store.sync_count();
  }
  ASSERT_GT(total_syncs, static_cast<std::uint64_t>(COMMITS));
  for (std::uint64_t n = 1; n <= total_syncs; ++n) {
    MemoryStore store;
    const std::uint64_t open_syncs = [&] {
      MemoryStore probe;
      auto db = Database::open(probe.backend(), true, store_options());
      return probe.sync_count();
    }();
    if (n <= open_syncs) continue;  // failures inside open are the open's own tests
    int acknowledged = run_until_failure(store, [&] { store.fail_sync(n); });
    ASSERT_LT(acknowledged, COMMITS + 1);
    check_images_of(store, acknowledged, fmt::format("sync {}", n), n);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(CrashConsistency, FailureAtRandomWrites) {
  std::mt19937_64 rng(20261215);
  std::uint64_t total_writes = 0;
  {
    MemoryStore store;
    run_until_failure(store, [] {});
    total_writes = store.write_count();
  }
  for (int round = 0; round < 25; ++round) {
    MemoryStore store;
    const std::uint64_t n = 10 + rng() % (total_writes - 10);
    int acknowledged = run_until_failure(store, [&] { store.fail_write(n); });
    check_images_of(store, acknowledged, fmt::format("write {}", n), n);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zorv
