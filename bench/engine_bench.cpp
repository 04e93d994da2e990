// Storage benchmark: the same workloads on our engine, on LMDB and on SQLite, each in a fresh
// folder, with one table of times and of every peer's throughput relative to ours.
//
//   engine_bench [--scale F] [--dir PATH] [--only zorv|lmdb|sqlite] [--phases]
//
// --scale multiplies every count (0.01 for a quick run). Keys are 24 random characters (the
// engine's &str keys must be UTF-8, so they are the hex form of 12 random bytes, and the peers get
// the same bytes); values are 150 random bytes. All three use durable commits: LMDB with its
// default flags, SQLite in WAL mode with synchronous=FULL.

#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/db.hpp"
#include "engine/file_backend.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// KEY_LEN must stay even, because random_key fills the key two characters at a time.
constexpr std::size_t KEY_LEN = 24;
// Besides sizing the data, this is the length each timed random read checks, so a value of any
// other size ends the run.
constexpr std::size_t VALUE_LEN = 150;
constexpr std::string_view TABLE = "bench";

// std::exit does not unwind the stack: open transactions and databases of the caller are not
// closed by their destructors, and the benchmark folder stays on disk. The lookup threads call
// this too, and it then ends the whole process.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- Workload data ----------------------------------------------------------------------------

struct Sizes {
  std::size_t load = 1'000'000;
  std::size_t individual = 1'000;
  std::size_t batches = 100;
  std::size_t batch_size = 1'000;
  std::size_t lookups = 1'000'000;
  std::size_t ranges = 100'000;
  std::size_t range_len = 10;
  std::size_t removals = 500'000;

  // batch_size and range_len are left as they are, so scaling changes how many batches and ranges
  // run but not the shape of one. With 0.01 the load is 10,000 pairs and there is 1 batch of
  // 1,000. A count that would round down to 0 becomes 1, which also keeps the modulo by load in
  // make_data valid. A second call scales the already scaled counts.
  void scale(double f) {
    for (auto* n : {&load, &individual, &batches, &lookups, &ranges, &removals}) {
      *n = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(*n) * f));
    }
    // make_data takes the removals as a prefix of a permutation of the loaded keys, so there can
    // never be more of them than loaded keys.
    removals = std::min(removals, load);
  }
};

// Built once and then only read: every engine, and every lookup thread, shares the same strings.
// They must outlive the runs, since LMDB and SQLite are handed pointers into them.
struct Data {
  std::vector<std::string> load_keys;   // bulk load, in random order
  std::vector<std::string> extra_keys;  // individual then batch writes
  std::vector<std::string> values;      // one per key, load keys first
  std::vector<std::size_t> lookups;     // indices into load_keys
  std::vector<std::size_t> range_starts;
  std::vector<std::size_t> removals;  // distinct indices into load_keys
};

// Each step uses the low 8 bits of one draw for two characters, high half first: the byte 0xAF
// becomes "af". Twelve steps fill the 24 characters, and hex digits sort in the same order as the
// bytes they stand for.
std::string random_key(std::mt19937_64& rng) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string key(KEY_LEN, '0');
  for (std::size_t i = 0; i < KEY_LEN; i += 2) {
    const auto byte = static_cast<std::uint8_t>(rng());
    key[i] = hex[byte >> 4];
    key[i + 1] = hex[byte & 15];
  }
  return key;
}

// The seed is fixed, so runs with the same sizes on the same build get the same data. All parts
// draw from one generator in sequence, so adding or moving a draw changes everything generated
// after it.
Data make_data(const Sizes& s) {
  std::mt19937_64 rng(20261215);
  Data d;
  d.load_keys.reserve(s.load);
  for (std::size_t i = 0; i < s.load; ++i) d.load_keys.push_back(random_key(rng));
  // Values are indexed across both key lists: load_keys[i] goes with values[i], and extra_keys[j]
  // with values[load + j].
  const std::size_t extra = s.individual + s.batches * s.batch_size;
  for (std::size_t i = 0; i < extra; ++i) d.extra_keys.push_back(random_key(rng));
  d.values.resize(s.load + extra);
  for (auto& v : d.values) {
    v.resize(VALUE_LEN);
    for (auto& c : v) c = static_cast<char>(rng());
  }
  // Drawn with repetition, so one key may be looked up several times. Lookups and range starts
  // index loaded keys only, which is why the read loops can treat a missing key as an error.
  for (std::size_t i = 0; i < s.lookups; ++i) d.lookups.push_back(rng() % s.load);
  for (std::size_t i = 0; i < s.ranges; ++i) d.range_starts.push_back(rng() % s.load);
  std::vector<std::size_t> all(s.load);
  for (std::size_t i = 0; i < s.load; ++i) all[i] = i;
  // Shuffling all indices and taking the first ones gives removals that are distinct and in random
  // order. A repeated index would make the second removal of that key fail the run.
  std::shuffle(all.begin(), all.end(), rng);
  d.removals.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(s.removals));
  return d;
}

// ---- Results ----------------------------------------------------------------------------------

enum Row {
  BulkLoad,
  Individual,
  Batch,
  Reads1,
  Reads4,
  Reads8,
  Ranges,
  Removals,
  SizeAfterLoad,
  SizeAfterRemovals,
  UncleanOpen,
  SequentialRead,
  ROW_COUNT
};

constexpr const char* ROW_NAMES[ROW_COUNT] = {"bulk load",
                                              "individual writes",
                                              "batch writes",
                                              "random reads, 1 thread",
                                              "random reads, 4 threads",
                                              "random reads, 8 threads",
                                              "range reads",
                                              "removals",
                                              "size after load (MiB)",
                                              "size after removals (MiB)",
                                              "open after unclean close",
                                              "sequential read of that file"};

bool is_size(int row) {
  return row == SizeAfterLoad || row == SizeAfterRemovals;
}

// A row that was not measured stays empty and is printed as "-".
struct Results {
  std::string name;
  std::optional<double> value[ROW_COUNT];  // seconds, or MiB for the size rows
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --phases: each timed step prints its start and end on the monotonic clock to stderr, so that
// a profile recorded with `perf record -k CLOCK_MONOTONIC` can be cut into workloads.
bool print_phases = false;

// The time is taken before the phase line is printed, so the output is not charged to the step.
// The callable's own setup and teardown count, including any destructors that run at the end of
// its body.
template <class F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  const double seconds = seconds_since(start);
  if (print_phases) {
    const double at = std::chrono::duration<double>(start.time_since_epoch()).count();
    fmt::print(stderr, "phase {:.6f} {:.6f}\n", at, at + seconds);
  }
  return seconds;
}

// Bytes the files of a folder occupy on disk.
double folder_mib(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // st_blocks counts 512-byte units actually allocated, so holes in a sparse file are not
    // counted: 2,048 blocks are 1 MiB, whatever length the file reports.
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return static_cast<double>(total) / (1 << 20);
}

// Reads a file from start to end in 1 MiB blocks, as the baseline for opening it.
// Copies a store's file and makes the copy durable: a file left by an unclean close lies on the
// disk, and an open that syncs must not be charged for writing back the copy's dirty pages.
void copy_durably(const fs::path& from, const fs::path& to) {
  // copy_file throws if the target already exists, so the copy folder must be fresh.
  fs::copy_file(from, to);
  // On Linux fsync works through a read-only descriptor and writes back the file's dirty pages,
  // whoever wrote them.
  const int fd = ::open(to.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) fail(fmt::format("cannot sync {}", to.string()));
  ::close(fd);
}

double sequential_read(const fs::path& file) {
  return timed([&] {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t sum = 0;
    // The last block is usually short: read then fails but gcount is above 0, and the block still
    // counts. A file of 2.5 MiB takes two full reads and one of 0.5 MiB, which sets eof. After an
    // exact multiple of 1 MiB the next read returns 0 bytes and the loop ends, so the index gcount
    // - 1 never goes below 0.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      sum += static_cast<unsigned char>(block[static_cast<std::size_t>(in.gcount()) - 1]);
      if (in.eof()) break;
    }
    if (sum == 1) std::fputc(' ', stderr);  // keeps the reads from being dropped
  });
}

// Splits `count` lookups over `threads` threads; each thread runs `body(begin, end)`.
double threaded(std::size_t threads, std::size_t count,
                const std::function<void(std::size_t, std::size_t)>& body) {
  // Starting and joining the threads is part of the measured time, as is whatever each body opens
  // for itself.
  return timed([&] {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      // Each range ends where the next begins, so every index is covered once and the remainder is
      // spread out. With 10 lookups on 4 threads the ranges are 0-2, 2-5, 5-7 and 7-10, end
      // excluded.
      pool.emplace_back(body, count * t / threads, count * (t + 1) / threads);
    }
    for (auto& th : pool) th.join();
  });
}

// ---- Our engine -------------------------------------------------------------------------------

using Bench = zorv::Table<zorv::StrType, zorv::BytesType>;

zorv::Bytes value_bytes(const std::string& v) {
  return zorv::as_bytes(v);
}

// Unwraps a result or ends the run on a storage error. A key that is not found is no error here:
// it comes back as an empty optional inside T, and the caller has to test for it.
template <class T>
T check(std::expected<T, zorv::StorageError> r, const char* what) {
  if (!r) fail(fmt::format("{}: {}", what, zorv::to_string(r.error())));
  return std::move(*r);
}

// Used for the fresh database and for reopening the unclean copy, so both go through the same
// options. The repair callback does nothing.
zorv::Database zorv_open(const fs::path& file) {
  auto backend = zorv::FileBackend::open_path(file);
  if (!backend) fail("zorv open: " + zorv::to_string(backend.error()));
  zorv::DatabaseOptions options;
  options.repair_callback = [](zorv::RepairSession&) {};
  auto db = zorv::Database::open(std::move(*backend), true, std::move(options));
  if (!db) fail("zorv open: " + zorv::to_string(db.error()));
  return std::move(*db);
}

// One call is one write transaction with one commit, so the caller sets the cost per commit by how
// much work it puts in body.
template <class F>
void zorv_write(const zorv::Database& db, F&& body) {
  auto tx = db.begin_write();
  if (!tx) fail("zorv begin_write: " + zorv::to_string(tx.error()));
  {
    // The table handle lives in its own scope so that it is gone before the transaction is moved
    // into commit.
    auto table = tx->open_table<zorv::StrType, zorv::BytesType>(TABLE);
    if (!table) fail("zorv open_table: " + zorv::to_string(table.error()));
    body(*table);
  }
  auto c = std::move(*tx).commit();
  if (!c) fail("zorv commit: " + zorv::to_string(c.error()));
}

zorv::TableReader<zorv::StrType, zorv::BytesType> zorv_reader(const zorv::ReadTransaction& rx) {
  auto table = rx.open_table<zorv::StrType, zorv::BytesType>(TABLE);
  if (!table) fail("zorv open_table: " + zorv::to_string(table.error()));
  return std::move(*table);
}

// `dir` holds the database; `copy_dir` receives the copy taken after the bulk load.
Results run_zorv(const fs::path& dir, const fs::path& copy_dir, const Sizes& s, const Data& d) {
  // The other two runners follow these same steps in the same order on the same data. A step added
  // or moved here has to change there as well, or the columns of the report no longer compare.
  Results r{"zorv", {}};
  const fs::path file = dir / "bench.zorv";
  const fs::path copy = copy_dir / "bench.zorv";
  {
    auto db = zorv_open(file);
    r.value[BulkLoad] = timed([&] {
      zorv_write(db, [&](Bench& t) {
        for (std::size_t i = 0; i < s.load; ++i) {
          check(t.insert(d.load_keys[i], value_bytes(d.values[i])), "insert");
        }
      });
    });
    r.value[SizeAfterLoad] = folder_mib(dir);
    // The file as an unclean close leaves it: the last commit is durable, the file is in use.
    copy_durably(file, copy);

    // Shared by the individual and the batch writes, so the batches carry on where the individual
    // writes stopped. With the default sizes the first batch starts at extra_keys[1000], paired
    // with values[1001000].
    std::size_t next = 0;
    r.value[Individual] = timed([&] {
      for (std::size_t i = 0; i < s.individual; ++i, ++next) {
        zorv_write(db, [&](Bench& t) {
          check(t.insert(d.extra_keys[next], value_bytes(d.values[s.load + next])), "insert");
        });
      }
    });
    r.value[Batch] = timed([&] {
      for (std::size_t b = 0; b < s.batches; ++b) {
        zorv_write(db, [&](Bench& t) {
          for (std::size_t i = 0; i < s.batch_size; ++i, ++next) {
            check(t.insert(d.extra_keys[next], value_bytes(d.values[s.load + next])), "insert");
          }
        });
      }
    });

    auto lookups = [&](std::size_t begin, std::size_t end) {
      // Each thread opens one read transaction and one table reader and keeps them for its whole
      // range, so their cost is spread over all its lookups.
      auto rx = db.begin_read();
      if (!rx) fail("zorv begin_read: " + zorv::to_string(rx.error()));
      auto t = zorv_reader(*rx);
      for (std::size_t i = begin; i < end; ++i) {
        auto v = check(t.get(d.load_keys[d.lookups[i]]), "get");
        if (!v || v->bytes().size() != VALUE_LEN) fail("zorv: a loaded key is missing");
      }
    };
    r.value[Reads1] = threaded(1, s.lookups, lookups);
    r.value[Reads4] = threaded(4, s.lookups, lookups);
    r.value[Reads8] = threaded(8, s.lookups, lookups);

    r.value[Ranges] = timed([&] {
      auto rx = db.begin_read();
      if (!rx) fail("zorv begin_read: " + zorv::to_string(rx.error()));
      auto t = zorv_reader(*rx);
      for (std::size_t i = 0; i < s.ranges; ++i) {
        // The start is inclusive and was loaded, so the first entry is the start key itself. The
        // keys from the individual and batch writes are in the table by now and fall within the
        // ranges too.
        const std::string& start = d.load_keys[d.range_starts[i]];
        auto it = check(
            t.range(zorv::RangeStart::included(zorv::as_bytes(start)), zorv::RangeEnd::unbounded()),
            "range");
        for (std::size_t n = 0; n < s.range_len; ++n) {
          // A start near the end of the table has fewer than range_len entries after it, and the
          // scan just stops there.
          if (!check(it.next_entry(), "range next")) break;
        }
      }
    });

    r.value[Removals] = timed([&] {
      zorv_write(db, [&](Bench& t) {
        for (std::size_t i : d.removals) {
          if (!check(t.remove(d.load_keys[i]), "remove")) fail("zorv: a removed key was missing");
        }
      });
    });
  }  // clean close
  // Taken after the database has closed, so anything the close does to the file is included.
  r.value[SizeAfterRemovals] = folder_mib(dir);

  // Read before the timed open, which may modify the copy.
  r.value[SequentialRead] = sequential_read(copy);
  // Covers opening, the first read and the close at the end of the lambda.
  r.value[UncleanOpen] = timed([&] {
    auto db = zorv_open(copy);
    auto rx = db.begin_read();
    if (!rx) fail("zorv begin_read after repair");
    auto t = zorv_reader(*rx);
    // The copy dates from before the removals, so this key must be in it even if it was later
    // removed from the original.
    if (!check(t.get(d.load_keys[0]), "get")) fail("zorv: repaired file lost a key");
  });
  return r;
}

// ---- LMDB -------------------------------------------------------------------------------------

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) fail(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

// MDB_val has no const form, hence the cast. LMDB only reads through the pointer for the puts,
// gets and deletes made here. The result points into the string and does not own it.
MDB_val lmdb_val(const std::string& s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

// Owns the environment and a handle to its one table. Transactions must be finished before it is
// destroyed, as LMDB requires before mdb_env_close.
struct LmdbEnv {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  explicit LmdbEnv(const fs::path& dir) {
    lmdb_check(mdb_env_create(&env), "env_create");
    // The map size is the upper limit of the database, here 16 GiB, and writes fail once it is
    // full. It reserves address space, not disk. A larger --scale may need a larger value.
    lmdb_check(mdb_env_set_mapsize(env, std::size_t{16} << 30), "set_mapsize");
    // Has to be set before mdb_env_open. 64 slots are ample for the 8 reading threads.
    lmdb_check(mdb_env_set_maxreaders(env, 64), "set_maxreaders");
    lmdb_check(mdb_env_open(env, dir.c_str(), 0, 0664), "env_open");
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    // A null name selects the main, unnamed database, which needs no mdb_env_set_maxdbs. The
    // handle becomes usable by other transactions only once this transaction commits.
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
    lmdb_check(mdb_txn_commit(txn), "commit");
  }
  ~LmdbEnv() { mdb_env_close(env); }
  LmdbEnv(const LmdbEnv&) = delete;
  LmdbEnv& operator=(const LmdbEnv&) = delete;

  // One call is one durable commit, the counterpart of zorv_write.
  template <class F>
  void write(F&& body) {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
    body(txn);
    lmdb_check(mdb_txn_commit(txn), "commit");
  }
  void put(MDB_txn* txn, const std::string& k, const std::string& v) const {
    MDB_val key = lmdb_val(k), val = lmdb_val(v);
    lmdb_check(mdb_put(txn, dbi, &key, &val, 0), "put");
  }
};

Results run_lmdb(const fs::path& dir, const fs::path& copy_dir, const Sizes& s, const Data& d) {
  Results r{"lmdb", {}};
  {
    LmdbEnv env(dir);
    r.value[BulkLoad] = timed([&] {
      env.write([&](MDB_txn* txn) {
        for (std::size_t i = 0; i < s.load; ++i) env.put(txn, d.load_keys[i], d.values[i]);
      });
    });
    r.value[SizeAfterLoad] = folder_mib(dir);
    // No write transaction is open at this point, so the data file is not changing while it is
    // copied. The lock file is left out; LMDB creates a new one when the copy is opened.
    copy_durably(dir / "data.mdb", copy_dir / "data.mdb");

    std::size_t next = 0;
    r.value[Individual] = timed([&] {
      for (std::size_t i = 0; i < s.individual; ++i, ++next) {
        env.write([&](MDB_txn* txn) { env.put(txn, d.extra_keys[next], d.values[s.load + next]); });
      }
    });
    r.value[Batch] = timed([&] {
      for (std::size_t b = 0; b < s.batches; ++b) {
        env.write([&](MDB_txn* txn) {
          for (std::size_t i = 0; i < s.batch_size; ++i, ++next) {
            env.put(txn, d.extra_keys[next], d.values[s.load + next]);
          }
        });
      }
    });

    auto lookups = [&](std::size_t begin, std::size_t end) {
      MDB_txn* txn = nullptr;
      // LMDB by default ties a read transaction to the thread that began it, so each thread begins
      // its own. The values returned point into the map and are valid only until the transaction
      // ends.
      lmdb_check(mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn), "txn_begin");
      for (std::size_t i = begin; i < end; ++i) {
        MDB_val key = lmdb_val(d.load_keys[d.lookups[i]]), val{};
        lmdb_check(mdb_get(txn, env.dbi, &key, &val), "get");
        if (val.mv_size != VALUE_LEN) fail("lmdb: a loaded key is missing");
      }
      mdb_txn_abort(txn);
    };
    r.value[Reads1] = threaded(1, s.lookups, lookups);
    r.value[Reads4] = threaded(4, s.lookups, lookups);
    r.value[Reads8] = threaded(8, s.lookups, lookups);

    r.value[Ranges] = timed([&] {
      MDB_txn* txn = nullptr;
      lmdb_check(mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn), "txn_begin");
      MDB_cursor* cur = nullptr;
      lmdb_check(mdb_cursor_open(txn, env.dbi, &cur), "cursor_open");
      for (std::size_t i = 0; i < s.ranges; ++i) {
        MDB_val key = lmdb_val(d.load_keys[d.range_starts[i]]), val{};
        int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE);
        // MDB_SET_RANGE already returned the first entry, so n starts at 1: ten entries are one
        // positioning and nine MDB_NEXT calls.
        for (std::size_t n = 1; n < s.range_len && rc == MDB_SUCCESS; ++n) {
          rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT);
        }
        // MDB_NOTFOUND only means the range ran into the end of the table.
        if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) lmdb_check(rc, "cursor_get");
      }
      mdb_cursor_close(cur);
      mdb_txn_abort(txn);
    });

    r.value[Removals] = timed([&] {
      env.write([&](MDB_txn* txn) {
        for (std::size_t i : d.removals) {
          MDB_val key = lmdb_val(d.load_keys[i]);
          // A missing key gives MDB_NOTFOUND, which lmdb_check treats as fatal, so each removal is
          // known to have removed something.
          lmdb_check(mdb_del(txn, env.dbi, &key, nullptr), "del");
        }
      });
    });
  }
  r.value[SizeAfterRemovals] = folder_mib(dir);

  r.value[SequentialRead] = sequential_read(copy_dir / "data.mdb");
  r.value[UncleanOpen] = timed([&] {
    LmdbEnv env(copy_dir);
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env.env, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_val key = lmdb_val(d.load_keys[0]), val{};
    lmdb_check(mdb_get(txn, env.dbi, &key, &val), "get after reopen");
    mdb_txn_abort(txn);
  });
  return r;
}

// ---- SQLite -----------------------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;

  explicit Sqlite(const fs::path& file, bool read_only = false) {
    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) fail("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    // Unlike the WAL mode, this setting is not stored in the file, so every connection has to set
    // it. In WAL mode FULL syncs the log at each commit; NORMAL would not, and commits would no
    // longer be durable like the peers'.
    exec("PRAGMA synchronous=FULL");
  }
  ~Sqlite() { sqlite3_close_v2(db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const char* sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      fail(fmt::format("sqlite {}: {}", sql, error ? error : "?"));
    }
  }
};

// A prepared statement, finalised on destruction.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(const Sqlite& db, const char* sql) {
    if (sqlite3_prepare_v2(db.db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      fail(fmt::format("sqlite prepare {}: {}", sql, sqlite3_errmsg(db.db)));
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. SQLITE_STATIC means SQLite keeps the pointer without copying, so the
  // string must stay alive and unchanged until it is bound again or the statement is finalised.
  // The statement must have been reset since its last step.
  void bind(int index, const std::string& blob) const {
    sqlite3_bind_blob(stmt, index, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  }
  // Runs a statement that returns no rows.
  void run() const {
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("sqlite step");
    // Without the reset the next bind would be refused, because the statement still counts as
    // running.
    sqlite3_reset(stmt);
  }
};

// Outside BEGIN and COMMIT each call is its own transaction with its own sync; inside them it
// joins the open one. A plain INSERT fails on a duplicate key and ends the run.
void sqlite_insert(const Statement& insert, const std::string& k, const std::string& v) {
  insert.bind(1, k);
  insert.bind(2, v);
  insert.run();
}

// The statements are declared after the connection they use, so they are finalised before it
// closes. That lets the close be complete, which the size after removals depends on.
Results run_sqlite(const fs::path& dir, const fs::path& copy_dir, const Sizes& s, const Data& d) {
  Results r{"sqlite", {}};
  const fs::path file = dir / "bench.sqlite";
  {
    Sqlite db(file);
    // WITHOUT ROWID stores the rows in the primary key's own tree. An ordinary table would keep a
    // second tree for the BLOB key, and each lookup would search both.
    db.exec("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    Statement insert(db, "INSERT INTO kv (k, v) VALUES (?, ?)");
    r.value[BulkLoad] = timed([&] {
      db.exec("BEGIN");
      for (std::size_t i = 0; i < s.load; ++i) sqlite_insert(insert, d.load_keys[i], d.values[i]);
      db.exec("COMMIT");
    });
    r.value[SizeAfterLoad] = folder_mib(dir);
    // Committed pages may still be only in the -wal file, so the main file alone could lack part
    // of the load. The connection is still open, which is why the log has not been folded in and
    // deleted.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path from = file.string() + suffix;
      if (fs::exists(from)) copy_durably(from, copy_dir / from.filename());
    }

    std::size_t next = 0;
    r.value[Individual] = timed([&] {
      for (std::size_t i = 0; i < s.individual; ++i, ++next) {
        // There is no BEGIN here, so every insert commits by itself.
        sqlite_insert(insert, d.extra_keys[next], d.values[s.load + next]);
      }
    });
    r.value[Batch] = timed([&] {
      for (std::size_t b = 0; b < s.batches; ++b) {
        db.exec("BEGIN");
        for (std::size_t i = 0; i < s.batch_size; ++i, ++next) {
          sqlite_insert(insert, d.extra_keys[next], d.values[s.load + next]);
        }
        db.exec("COMMIT");
      }
    });

    auto lookups = [&](std::size_t begin, std::size_t end) {
      // Each thread needs a connection of its own. Opening it and preparing the statement are
      // inside the measured time.
      Sqlite reader(file, true);
      Statement get(reader, "SELECT v FROM kv WHERE k = ?");
      // Holds one read transaction over all lookups; otherwise each SELECT would begin and end its
      // own.
      reader.exec("BEGIN");
      for (std::size_t i = begin; i < end; ++i) {
        get.bind(1, d.load_keys[d.lookups[i]]);
        if (sqlite3_step(get.stmt) != SQLITE_ROW ||
            sqlite3_column_bytes(get.stmt, 0) != static_cast<int>(VALUE_LEN)) {
          fail("sqlite: a loaded key is missing");
        }
        sqlite3_reset(get.stmt);
      }
      reader.exec("COMMIT");
    };
    r.value[Reads1] = threaded(1, s.lookups, lookups);
    r.value[Reads4] = threaded(4, s.lookups, lookups);
    r.value[Reads8] = threaded(8, s.lookups, lookups);

    r.value[Ranges] = timed([&] {
      // The limit is written out to match range_len's default of 10, so the two must be changed
      // together. The primary key already gives the order, so no sort is needed.
      Statement range(db, "SELECT k, v FROM kv WHERE k >= ? ORDER BY k LIMIT 10");
      db.exec("BEGIN");
      for (std::size_t i = 0; i < s.ranges; ++i) {
        range.bind(1, d.load_keys[d.range_starts[i]]);
        while (sqlite3_step(range.stmt) == SQLITE_ROW) (void)sqlite3_column_blob(range.stmt, 1);
        sqlite3_reset(range.stmt);
      }
      db.exec("COMMIT");
    });

    Statement remove(db, "DELETE FROM kv WHERE k = ?");
    r.value[Removals] = timed([&] {
      db.exec("BEGIN");
      for (std::size_t i : d.removals) {
        remove.bind(1, d.load_keys[i]);
        remove.run();
        // A DELETE that matches no row still finishes with SQLITE_DONE, so only the change count
        // shows that the key was there.
        if (sqlite3_changes(db.db) != 1) fail("sqlite: a removed key was missing");
      }
      db.exec("COMMIT");
    });
  }
  // The last connection has closed by now, and SQLite then normally checkpoints the log into the
  // main file and deletes it.
  r.value[SizeAfterRemovals] = folder_mib(dir);

  r.value[SequentialRead] = sequential_read(copy_dir / file.filename());
  r.value[UncleanOpen] = timed([&] {
    Sqlite db(copy_dir / file.filename());
    Statement get(db, "SELECT v FROM kv WHERE k = ?");
    get.bind(1, d.load_keys[0]);
    if (sqlite3_step(get.stmt) != SQLITE_ROW) fail("sqlite: reopened file lost a key");
  });
  return r;
}

// ---- Report -----------------------------------------------------------------------------------

std::size_t operations(const Sizes& s, int row) {
  switch (row) {
    case BulkLoad:
      return s.load;
    case Individual:
      return s.individual;
    case Batch:
      return s.batches * s.batch_size;
    case Reads1:
    case Reads4:
    case Reads8:
      return s.lookups;
    case Ranges:
      return s.ranges;
    case Removals:
      return s.removals;
    default:
      return 0;
  }
}

std::string cell(const std::optional<double>& v, int row) {
  if (!v) return "-";
  if (is_size(row)) return fmt::format("{:.1f}", *v);
  return fmt::format("{:.3f} s", *v);
}

// The first result is the base for every ratio and for the ops/s column. With a single engine
// selected there are no ratio columns.
void report(const Sizes& s, const std::vector<Results>& all) {
  fmt::print("\n{:<30}", "workload");
  for (const auto& r : all) fmt::print("{:>13}", r.name);
  for (std::size_t i = 1; i < all.size(); ++i)
    fmt::print("{:>16}", all[i].name + "/" + all[0].name);
  fmt::print("{:>14}\n", all[0].name + " ops/s");
  for (int row = 0; row < ROW_COUNT; ++row) {
    fmt::print("{:<30}", ROW_NAMES[row]);
    for (const auto& r : all) fmt::print("{:>13}", cell(r.value[row], row));
    // A peer's throughput relative to ours is our time over theirs (for sizes: theirs over ours).
    for (std::size_t i = 1; i < all.size(); ++i) {
      const auto& ours = all[0].value[row];
      const auto& peer = all[i].value[row];
      // Both values must be above 0 to divide. If ours takes 2 s and the peer 4 s, the cell is
      // 0.50x; if ours takes 100 MiB and the peer 150 MiB, it is 1.50x.
      if (ours && peer && *ours > 0 && *peer > 0) {
        fmt::print("{:>16}", fmt::format("{:.2f}x", is_size(row) ? *peer / *ours : *ours / *peer));
      } else {
        fmt::print("{:>16}", "-");
      }
    }
    const std::size_t ops = operations(s, row);
    if (ops > 0 && all[0].value[row]) {
      fmt::print("{:>14.0f}", static_cast<double>(ops) / *all[0].value[row]);
    }
    fmt::print("\n");
  }
  for (const auto& r : all) {
    // A figure near 1 means that opening took about as long as reading the whole file.
    if (r.value[UncleanOpen] && r.value[SequentialRead]) {
      fmt::print("{}: open after unclean close / sequential read of the file = {:.2f}\n", r.name,
                 *r.value[UncleanOpen] / *r.value[SequentialRead]);
    }
  }
  fmt::print(
      "Ratios are the peer's throughput over ours (above 1: the peer is faster); sizes are "
      "the peer's over ours.\n");
}

}  // namespace

int main(int argc, char** argv) {
  Sizes sizes;
  fs::path base;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      // atof gives 0 for text that is not a number, so such input is rejected here too. Giving
      // --scale twice multiplies both factors.
      const double f = std::atof(argv[++i]);
      if (f <= 0) fail("--scale needs a positive number");
      sizes.scale(f);
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--phases") {
      print_phases = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--scale F] [--dir PATH] [--only zorv|lmdb|sqlite] [--phases]\n",
                   argv[0]);
      return 2;
    }
  }
  if (base.empty()) base = fs::temp_directory_path() / fmt::format("engine-bench-{}", getpid());
  // The whole folder is deleted here and again at the end, so --dir must name one whose present
  // contents can go.
  fs::remove_all(base);

  fmt::print("{} pairs of {}-byte keys and {}-byte values; {} lookups, {} ranges, {} removals\n",
             sizes.load, KEY_LEN, VALUE_LEN, sizes.lookups, sizes.ranges, sizes.removals);
  // Generated before any timing starts, and once for all engines.
  const Data data = make_data(sizes);

  using Runner = Results (*)(const fs::path&, const fs::path&, const Sizes&, const Data&);
  const std::pair<const char*, Runner> runners[] = {
      {"zorv", run_zorv}, {"lmdb", run_lmdb}, {"sqlite", run_sqlite}};
  std::vector<Results> all;
  for (const auto& [name, run] : runners) {
    if (!only.empty() && only != name) continue;
    // The copy gets a folder of its own, so that folder_mib(dir) does not count it.
    const fs::path dir = base / name, copy_dir = base / (std::string(name) + "-unclean");
    fs::create_directories(dir);
    fs::create_directories(copy_dir);
    // Puts the buffered heading out before the progress line, which goes to stderr.
    std::fflush(stdout);
    fmt::print(stderr, "running {}...\n", name);
    all.push_back(run(dir, copy_dir, sizes, data));
    // Frees the disk space before the next engine runs.
    fs::remove_all(dir);
    fs::remove_all(copy_dir);
  }
  report(sizes, all);
  fs::remove_all(base);
  return 0;
}
