// Crash consistency on the in-memory store: a failure at every sync point and at random
// writes, then crash images that keep none, some or a torn part of the unsynced writes. Every
// reopen must hold exactly the acknowledged commits, or those and the one in flight. The same
// for a stop at every write, sync and length change inside the open that repairs a file left
// in use.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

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

// Commit k of the workload; the error text when the commit (or its transaction) failed.
std::optional<std::string> commit_error(const Database& db, int k) {
  auto tx = db.begin_write();
  if (!tx) return to_string(tx.error());
  {
    auto t = tx->open_table<U64Type, StrType>("outbox");
    if (!t) return to_string(t.error());
    auto key = static_cast<std::uint64_t>(k);
    if (auto r = t->insert(key, fmt::format("valor {} {}", k, std::string(k * 37 % 900, 'v')));
        !r) {
      return to_string(r.error());
    }
    if (auto r = t->insert(0, fmt::format("contador {}", k)); !r) return to_string(r.error());
    if (k > 5) {
      if (auto r = t->remove(key - 5); !r) return to_string(r.error());
    }
  }
  if (auto c = std::move(*tx).commit(); !c) return to_string(c.error());
  return std::nullopt;
}

bool commit_step(const Database& db, int k) {
  return !commit_error(db, k).has_value();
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
    if (n <= open_syncs) continue;  // stops inside open: CrashInsideOpen below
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

// ---- Stops inside open ---------------------------------------------------------------------
//
// The program never closes its store, so every start repairs the file it left in use; a crash
// or a power cut can land inside that repair as well. Each case below stops an open of such a
// file at one of its writes or syncs, keeps some of the writes made since its last sync (as the
// disk would after a power cut; all of them after a plain kill) and opens the result again.

constexpr int ACKNOWLEDGED_BEFORE_CRASH = 8;

// How the file was left in use.
enum class LeftInUse {
  AfterCommits,
  // A transaction that was never committed had grown the file first.
  Grown,
  // The close's last commit had stored the allocator state (the open then loads it instead of
  // repairing).
  WithStoredAllocators,
};

std::string_view name_of(LeftInUse how) {
  switch (how) {
    case LeftInUse::AfterCommits:
      return "AfterCommits";
    case LeftInUse::Grown:
      return "Grown";
    case LeftInUse::WithStoredAllocators:
      return "WithStoredAllocators";
  }
  return "";
}

// A file left in use after `ACKNOWLEDGED_BEFORE_CRASH` commits, as a killed process leaves it
// (every write made so far reached the disk).
std::vector<std::uint8_t> file_left_in_use(LeftInUse how) {
  MemoryStore store;
  auto db = Database::open(store.backend(), true, store_options());
  EXPECT_TRUE(db.has_value());
  if (!db) return {};
  for (int k = 1; k <= ACKNOWLEDGED_BEFORE_CRASH; ++k) EXPECT_TRUE(commit_step(*db, k));
  if (how == LeftInUse::AfterCommits) return store.contents();
  if (how == LeftInUse::WithStoredAllocators) {
    auto tx = db->begin_write();
    EXPECT_TRUE(tx.has_value());
    if (!tx) return {};
    WriteTransactionState& st = tx->state();
    st.quick_repair = true;
    st.completed = true;
    EXPECT_TRUE(commit_inner(st).has_value());
    return store.contents();
  }
  auto tx = db->begin_write();
  EXPECT_TRUE(tx.has_value());
  if (!tx) return {};
  auto t = tx->open_table<U64Type, StrType>("import");
  EXPECT_TRUE(t.has_value());
  if (!t) return {};
  const std::size_t before = store.contents().size();
  for (std::uint64_t k = 0; store.contents().size() == before; ++k) {
    EXPECT_LT(k, 100u) << "the file never grew";
    if (k >= 100 || !t->insert(k, std::string(100'000, 'i'))) return {};
  }
  return store.contents();
}

// What a disk may hold after the stop: the last synced image with some of the later writes.
struct KeptWrites {
  std::string name;
  std::set<std::size_t> kept;
};

std::vector<KeptWrites> disk_states_after(const MemoryStore& store) {
  const auto pending = store.pending();
  std::set<std::size_t> all, header, others;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    all.insert(i);
    const bool at_header =
        pending[i].kind == test::PendingOp::Kind::Write && pending[i].offset == 0;
    (at_header ? header : others).insert(i);
  }
  std::vector<KeptWrites> states{{"none", {}}, {"all", all}};
  if (!header.empty() && !others.empty()) {
    states.push_back({"only the header", header});
    states.push_back({"all but the header", others});
  }
  // A few arbitrary subsets besides, when there are more than these.
  std::mt19937_64 rng(pending.size());
  for (int round = 0; pending.size() > 2 && round < 3; ++round) {
    std::set<std::size_t> some;
    for (std::size_t i : all) {
      if (rng() & 1) some.insert(i);
    }
    states.push_back({fmt::format("random {}", round), some});
  }
  return states;
}

// The image reopens, holds exactly the acknowledged commits, takes the next commits and a
// clean reopen.
void check_reopened(std::vector<std::uint8_t> image, const std::string& what) {
  MemoryStore store = MemoryStore::from_image(std::move(image));
  {
    auto db = Database::open(store.backend(), true, store_options());
    ASSERT_TRUE(db.has_value()) << what << ": " << to_string(db.error());
    auto contents = read_all(*db);
    ASSERT_TRUE(contents.has_value()) << what;
    ASSERT_EQ(*contents, expected_after(ACKNOWLEDGED_BEFORE_CRASH)) << what;
    for (int k = ACKNOWLEDGED_BEFORE_CRASH + 1; k <= ACKNOWLEDGED_BEFORE_CRASH + 2; ++k) {
      auto error = commit_error(*db, k);
      ASSERT_FALSE(error.has_value()) << what << ": commit " << k << ": " << *error;
    }
  }
  auto db = Database::open(store.backend(), true, store_options());
  ASSERT_TRUE(db.has_value()) << what << ": clean reopen: " << to_string(db.error());
  auto contents = read_all(*db);
  ASSERT_TRUE(contents.has_value()) << what;
  EXPECT_EQ(*contents, expected_after(ACKNOWLEDGED_BEFORE_CRASH + 2)) << what;
}

class CrashInsideOpen : public ::testing::TestWithParam<LeftInUse> {};

TEST_P(CrashInsideOpen, EveryStopOfTheOpenReopens) {
  const LeftInUse how = GetParam();
  const bool grown = how == LeftInUse::Grown;
  const std::vector<std::uint8_t> left = file_left_in_use(how);
  ASSERT_FALSE(left.empty());

  std::uint64_t writes = 0, syncs = 0, set_lens = 0;
  {
    MemoryStore probe = MemoryStore::from_image(left);
    bool repaired = false;
    DatabaseOptions options = store_options();
    options.repair_callback = [&](RepairSession&) { repaired = true; };
    auto db = Database::open(probe.backend(), true, options);
    EXPECT_EQ(repaired, how != LeftInUse::WithStoredAllocators);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    writes = probe.write_count();
    syncs = probe.sync_count();
    set_lens = probe.set_len_count();
  }
  // The sync budget of a repairing open.
  EXPECT_LE(syncs, 6u);
  ASSERT_GT(writes, 0u);
  // The repair's commit cuts the grown tail off again.
  if (grown) {
    ASSERT_GT(set_lens, 0u);
  }

  for (const test::CallStop& stop : test::every_stop(writes, syncs, set_lens)) {
    MemoryStore store = MemoryStore::from_image(left);
    store.fail_at(stop);
    {
      // A failed write or sync leaves the page cache refusing everything after it: what the
      // store holds now is what the process had written when it stopped.
      auto db = Database::open(store.backend(), true, store_options());
      ASSERT_FALSE(db.has_value()) << "the open survived its stop";
    }
    for (const KeptWrites& state : disk_states_after(store)) {
      check_reopened(store.crash_image_keeping(state.kept),
                     fmt::format("{}: stop at {} {}, kept {}", name_of(how), stop.what(), stop.nth,
                                 state.name));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileLeftInUse, CrashInsideOpen,
                         ::testing::Values(LeftInUse::AfterCommits, LeftInUse::Grown,
                                           LeftInUse::WithStoredAllocators),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace zorv
