#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "engine/tree_store/page_store/page_manager.hpp"
#include "tests/support/memory_backend.hpp"

namespace zorv {
namespace {

using test::MemoryStore;

constexpr std::uint32_t P = 4096;

// A freshly created file in a memory store, as the database open lays one out, with the page
// manager over it and the file marked in use.
struct Db {
  MemoryStore store;
  SharedPageManager pm;

  FileLayout layout() {
    auto locked = pm->lock_state();
    return locked.state.header.layout();
  }
  FileHeader header() {
    auto locked = pm->lock_state();
    return locked.state.header;
  }
};

Db make_db(std::uint32_t region_pages, std::uint64_t data_pages,
           std::uint64_t write_limit = 1 << 30, MemoryStore store = {}) {
  FileLayout layout = FileLayout::calculate(data_pages * P, region_pages, P);
  auto cache = std::make_unique<CachedFile>(store.backend(), P, 1 << 30, write_limit);
  EXPECT_TRUE(cache->set_len(layout.len()).has_value());
  RegionAllocators allocators = RegionAllocators::create(layout);
  std::uint64_t index_pages = (allocators.free_index.byte_len() + P - 1) / P;
  std::uint8_t order = 0;
  while ((1u << order) < index_pages) ++order;
  auto index = allocators.allocators[0].alloc(order);
  EXPECT_TRUE(index.has_value());
  FileHeader header =
      FileHeader::create(layout, PageNumber{0, *index, order}, FILE_FORMAT_VERSION2);
  EXPECT_TRUE(allocators.write_to_pages(header.region_tracker, layout, *cache).has_value());
  SharedPageManager pm =
      PageManager::create(std::move(cache), header, std::move(allocators), false);
  EXPECT_TRUE(pm->write_header(header).has_value());
  EXPECT_TRUE(pm->storage().flush(false).has_value());
  EXPECT_TRUE(pm->mark_recovery_required().has_value());
  return Db{store, pm};
}

ParsedFileHeader parse(const std::vector<std::uint8_t>& image) {
  auto parsed = FileHeader::from_bytes(
      std::span<const std::uint8_t, DB_HEADER_SIZE>(image.data(), DB_HEADER_SIZE));
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

WritablePage allocate_ok(PageManager& pm, std::uint64_t size, bool transactional = true) {
  auto page = pm.allocate(size, transactional);
  EXPECT_TRUE(page.has_value()) << (page ? "" : to_string(page.error()));
  return std::move(*page);
}

TreeRoot root_at(PageNumber page, std::uint64_t length) {
  return TreeRoot{page, static_cast<u128>(0x1234) << 64 | 0x5678, length};
}

TEST(PageManagerAllocate, SizeGivesTheOrder) {
  Db db = make_db(1024, 300);
  struct Case {
    std::uint64_t size;
    std::uint8_t order;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{4096, 0}, Case{4097, 1}, Case{12288, 2},
                 Case{4096 * 8 + 1, 4}}) {
    WritablePage page = allocate_ok(*db.pm, c.size);
    EXPECT_EQ(page.page_number().page_order, c.order) << c.size;
    EXPECT_EQ(page.size(), std::uint64_t{P} << c.order);
    EXPECT_TRUE(db.pm->uncommitted(page.page_number()));
    // A new page starts zeroed.
    EXPECT_EQ(std::count(page.memory().begin(), page.memory().end(), 0),
              static_cast<std::ptrdiff_t>(page.size()));
  }
  WritablePage index_like = allocate_ok(*db.pm, P, /*transactional=*/false);
  EXPECT_FALSE(db.pm->uncommitted(index_like.page_number()));
}

TEST(PageManagerFree, CommittedAndUncommittedPages) {
  Db db = make_db(1024, 300);
  PageTracker tracker = PageTracker::tracking();
  PageNumber committed;
  {
    WritablePage page = allocate_ok(*db.pm, P);
    committed = page.page_number();
    page.memory_mut()[0] = 1;
  }
  ASSERT_TRUE(db.pm->commit(root_at(committed, 1), std::nullopt, std::nullopt, 1, false, false));
  EXPECT_FALSE(db.pm->uncommitted(committed));

  // Committed: left to the caller by free_if_uncommitted, freed by free.
  EXPECT_EQ(db.pm->free_if_uncommitted(committed, tracker).value(), false);
  PageTracker ignoring = PageTracker::ignoring();
  ASSERT_TRUE(db.pm->free(committed, ignoring).has_value());
  // The freed page is handed out again.
  WritablePage again = allocate_ok(*db.pm, P);
  EXPECT_EQ(again.page_number(), committed);

  PageNumber fresh;
  {
    WritablePage page = allocate_ok(*db.pm, 2 * P);
    fresh = page.page_number();
    tracker.record_allocation(fresh);
  }
  EXPECT_EQ(db.pm->free_if_uncommitted(fresh, tracker).value(), true);
  EXPECT_FALSE(db.pm->uncommitted(fresh));
  EXPECT_TRUE(tracker.pages().empty());

  // Freeing what is not allocated is damage, not a crash.
  auto twice = db.pm->free(fresh, ignoring);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().is<StorageError::Corrupted>());
  EXPECT_FALSE(db.pm->storage().io_failed());
}

TEST(PageManagerRollback, FreesEveryUncommittedPageAndDropsItsWrites) {
  Db db = make_db(1024, 300);
  std::uint64_t writes = db.store.write_count();
  std::vector<PageNumber> pages;
  for (std::uint64_t size : {P, 2 * P, P, 8 * P}) {
    WritablePage page = allocate_ok(*db.pm, size);
    std::fill(page.memory_mut().begin(), page.memory_mut().end(), 0xAB);
    pages.push_back(page.page_number());
  }
  db.pm->rollback_uncommitted_writes();
  for (PageNumber page : pages) EXPECT_FALSE(db.pm->uncommitted(page));
  ASSERT_TRUE(db.pm->storage().flush(false).has_value());
  EXPECT_EQ(db.store.write_count(), writes);

  // The same pages come back, zeroed.
  WritablePage first = allocate_ok(*db.pm, P);
  EXPECT_EQ(first.page_number(), pages[0]);
  EXPECT_EQ(first.memory()[0], 0);
}

TEST(PageManagerGrowth, TheFileGrowsByDoublingThenByRegions) {
  constexpr std::uint32_t M = 64;
  struct Case {
    std::uint64_t data_pages;  // initial usable size
    std::uint8_t order;        // allocations of this order until the file grows
    std::uint32_t full;        // expected layout after the growth
    std::uint32_t trailing;
  };
  std::vector<Case> cases = {
      {30, 0, 0, 60},  // no full region: doubles
      {30, 4, 0, 62},  // ... or takes the block twice over: 30 + 2 * 16
      {64, 0, 2, 0},   // one region of exactly M pages is a trailing one: 128 pages
      {128, 0, 3, 0},  // full regions only: one more
      {74, 0, 2, 0},   // 1 full + 10 trailing, small block: one more full region
      {74, 5, 3, 0},   // 1 full + 10 trailing, 2 * 32 >= 64 - 10: two more
  };
  for (const Case& c : cases) {
    Db db = make_db(M, c.data_pages);
    FileLayout before = db.layout();
    std::vector<WritablePage> held;
    while (db.layout() == before) held.push_back(allocate_ok(*db.pm, std::uint64_t{P} << c.order));
    FileLayout after = db.layout();
    EXPECT_EQ(after.num_full_regions, c.full) << c.data_pages << "/" << int(c.order);
    EXPECT_EQ(after.trailing_region ? after.trailing_region->num_pages : 0, c.trailing)
        << c.data_pages << "/" << int(c.order);
    EXPECT_EQ(db.store.contents().size(), after.len());
  }
}

TEST(PageManagerGrowth, AFailedGrowthChangesNothingAndNeedsRecovery) {
  Db db = make_db(64, 8);
  FileLayout before = db.layout();
  std::vector<WritablePage> held;
  db.store.fail_next_set_len();
  std::optional<StorageError> failure;
  while (!failure) {
    auto page = db.pm->allocate(P, true);
    if (!page)
      failure = page.error();
    else
      held.push_back(std::move(*page));
  }
  EXPECT_TRUE(failure->is<StorageError::Io>());
  EXPECT_EQ(db.layout(), before);
  EXPECT_TRUE(db.pm->needs_recovery());
  EXPECT_TRUE(db.pm->storage().io_failed());
  EXPECT_TRUE(db.pm->allocate(P, true).error().is<StorageError::PreviousIo>());
}

TEST(PageManagerCommit, OnePhaseAndTwoPhaseSyncCounts) {
  for (bool two_phase : {false, true}) {
    Db db = make_db(1024, 300);
    PageNumber page;
    {
      WritablePage w = allocate_ok(*db.pm, P);
      page = w.page_number();
    }
    std::uint64_t syncs = db.store.sync_count();
    std::size_t old_primary = parse(db.store.durable_image()).header.primary_slot;
    ASSERT_TRUE(db.pm->commit(root_at(page, 3), std::nullopt, std::nullopt, 7, false, two_phase));
    EXPECT_EQ(db.store.sync_count() - syncs, two_phase ? 2u : 1u);

    ParsedFileHeader on_disk = parse(db.store.durable_image());
    EXPECT_NE(on_disk.header.primary_slot, old_primary);
    EXPECT_EQ(on_disk.header.two_phase_commit, two_phase);
    EXPECT_TRUE(on_disk.header.recovery_required);
    EXPECT_FALSE(on_disk.repair_info.primary_corrupted);
    EXPECT_EQ(on_disk.header.primary().transaction_id, 7u);
    EXPECT_EQ(on_disk.header.primary().user_root, root_at(page, 3));
    EXPECT_EQ(db.pm->get_data_root(), root_at(page, 3));
    EXPECT_EQ(db.pm->get_last_committed_transaction_id().value(), 7u);
    EXPECT_FALSE(db.pm->uncommitted(page));
  }
}

TEST(PageManagerCommit, CrashBetweenTheTwoPhasesKeepsTheOldPrimary) {
  Db db = make_db(1024, 300);
  ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  PageNumber page;
  {
    WritablePage w = allocate_ok(*db.pm, P);
    page = w.page_number();
  }
  // The first phase syncs; the second sync fails, as a crash right before it would.
  db.store.fail_sync(db.store.sync_count() + 2);
  auto committed = db.pm->commit(root_at(page, 1), std::nullopt, std::nullopt, 2, false, true);
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(db.pm->needs_recovery());
  EXPECT_TRUE(db.pm->uncommitted(page));
  EXPECT_EQ(db.pm->get_last_committed_transaction_id().value(), 1u);

  ParsedFileHeader crashed = parse(db.store.crash_image_dropping_unsynced());
  EXPECT_EQ(crashed.header.primary().transaction_id, 1u);
  EXPECT_FALSE(crashed.repair_info.primary_corrupted);
  EXPECT_EQ(crashed.header.secondary().transaction_id, 2u);
  EXPECT_FALSE(crashed.repair_info.secondary_corrupted);
  EXPECT_EQ(crashed.header.secondary().user_root, root_at(page, 1));

  // Close after the failed commit writes nothing; the file stays marked in use.
  std::uint64_t writes = db.store.write_count();
  db.pm.reset();
  EXPECT_EQ(db.store.write_count(), writes);
  EXPECT_TRUE(parse(db.store.contents()).header.recovery_required);
}

TEST(PageManagerCommit, NonDurableCommitIsSeenInMemoryOnly) {
  Db db = make_db(1024, 300);
  ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  PageNumber page;
  {
    WritablePage w = allocate_ok(*db.pm, P);
    page = w.page_number();
  }
  std::uint64_t syncs = db.store.sync_count();
  ASSERT_TRUE(db.pm->non_durable_commit(root_at(page, 1), std::nullopt, std::nullopt, 2));
  EXPECT_EQ(db.store.sync_count(), syncs);
  EXPECT_EQ(db.pm->get_data_root(), root_at(page, 1));
  EXPECT_EQ(db.pm->get_last_committed_transaction_id().value(), 2u);
  EXPECT_FALSE(db.pm->uncommitted(page));
  // A crash now reopens at the last durable commit.
  EXPECT_EQ(parse(db.store.crash_image_dropping_unsynced()).header.primary().transaction_id, 1u);

  // The next durable commit is made from the non-durable one.
  ASSERT_TRUE(db.pm->commit(root_at(page, 1), std::nullopt, std::nullopt, 3, false, false));
  EXPECT_EQ(parse(db.store.durable_image()).header.primary().transaction_id, 3u);
}

// Leaves exactly the first `keep` data pages of the last region in use (and every page of the
// regions before it): the index page is freed, every page allocated, the rest freed again.
void use_all_but_tail(Db& db, std::uint32_t keep) {
  PageTracker ignoring = PageTracker::ignoring();
  ASSERT_TRUE(db.pm->free(db.header().region_tracker, ignoring).has_value());
  FileLayout layout = db.layout();
  std::uint64_t total = 0;
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    total += layout.region_layout(r).num_pages;
  }
  std::vector<PageNumber> pages;
  for (std::uint64_t i = 0; i < total; ++i) pages.push_back(allocate_ok(*db.pm, P).page_number());
  ASSERT_EQ(db.layout(), layout);
  std::uint32_t last = layout.num_regions() - 1;
  for (PageNumber page : pages) {
    if (page.region == last && page.page_index >= keep) {
      ASSERT_TRUE(db.pm->free(page, ignoring).has_value());
    }
  }
}

TEST(PageManagerShrink, CommitCutsTheFreeTailAfterTheHeaderIsDurable) {
  struct Case {
    std::uint32_t region_pages;
    std::uint64_t data_pages;
    std::uint32_t keep;  // pages in use at the start of the last region
    std::uint32_t full;  // expected layout after the commit
    std::uint32_t trailing;
  };
  std::vector<Case> cases = {
      {2048, 1000, 400, 0, 700},   // free tail 600 >= 500: half of it goes
      {2048, 1000, 600, 0, 1000},  // free tail 400 < 500: nothing
      {2048, 1000, 0, 0, 500},     // one region wholly free: only halved
      {64, 84, 0, 1, 0},           // a wholly free trailing region goes when another remains
      {64, 128, 16, 1, 40},        // last full region 3/4 free: it becomes a trailing region
      {64, 128, 0, 1, 0},          // last full region wholly free: it goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.region_pages << "/" << c.data_pages << "/" << c.keep);
    Db db = make_db(c.region_pages, c.data_pages);
    use_all_but_tail(db, c.keep);
    FileLayout before = db.layout();
    std::uint64_t set_lens = db.store.set_len_count();
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
    FileLayout after = db.layout();
    EXPECT_EQ(after.num_full_regions, c.full);
    EXPECT_EQ(after.trailing_region ? after.trailing_region->num_pages : 0, c.trailing);
    bool shrank = !(after == before);
    EXPECT_EQ(db.store.set_len_count() - set_lens, shrank ? 1u : 0u);
    EXPECT_EQ(db.store.contents().size(), after.len());
    if (shrank) {
      // The cut came after the sync that made the smaller header durable.
      EXPECT_EQ(parse(db.store.durable_image()).header.layout(), after);
      ASSERT_EQ(db.store.pending().size(), 1u);
      EXPECT_EQ(db.store.pending()[0].kind, test::PendingOp::Kind::SetLen);
    }
    // Allocation goes on in the smaller file, and grows it again when needed.
    for (int i = 0; i < 3; ++i) allocate_ok(*db.pm, P);
  }
}

TEST(PageManagerShrink, AFailedCutDoesNotUndoADurableCommit) {
  Db db = make_db(2048, 1000);
  use_all_but_tail(db, 100);
  db.store.fail_next_set_len();
  auto committed = db.pm->commit(std::nullopt, std::nullopt, std::nullopt, 5, false, false);
  EXPECT_TRUE(committed.has_value());
  EXPECT_EQ(db.pm->get_last_committed_transaction_id().value(), 5u);
  EXPECT_EQ(parse(db.store.durable_image()).header.primary().transaction_id, 5u);
  // Memory and file disagree on the length now: the next open repairs the file, and close
  // writes nothing.
  EXPECT_TRUE(db.pm->needs_recovery());
  std::uint64_t writes = db.store.write_count();
  db.pm.reset();
  EXPECT_EQ(db.store.write_count(), writes);
}

TEST(PageManagerClose, CleanCloseStoresTheAllocatorsAndClearsTheFlag) {
  Db db = make_db(1024, 300);
  std::vector<PageNumber> pages;
  for (int i = 0; i < 5; ++i) pages.push_back(allocate_ok(*db.pm, P).page_number());
  ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false));
  RegionAllocators expected = [&] {
    auto locked = db.pm->lock_state();
    return locked.state.allocators;
  }();
  db.pm.reset();

  std::vector<std::uint8_t> image = db.store.durable_image();
  ParsedFileHeader closed = parse(image);
  EXPECT_FALSE(closed.header.recovery_required);
  EXPECT_EQ(db.store.pending().size(), 0u);

  MemoryStore reopened = MemoryStore::from_image(image);
  CachedFile cache(reopened.backend(), P, 1 << 30, 1 << 30);
  auto loaded = build_region_allocators(closed.header, cache, FILE_FORMAT_VERSION2);
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  EXPECT_EQ(loaded->allocators, expected.allocators);
}

TEST(PageManagerRegionIndex, ReservesTheSamePageOrMovesToANewOne) {
  Db db = make_db(1024, 300);
  PageNumber index_page = db.header().region_tracker;
  PageTracker ignoring = PageTracker::ignoring();

  // Free and still free: reserved again in place, nothing written.
  ASSERT_TRUE(db.pm->free(index_page, ignoring).has_value());
  std::uint64_t syncs = db.store.sync_count();
  ASSERT_TRUE(db.pm->reserve_region_index_page().has_value());
  EXPECT_EQ(db.header().region_tracker, index_page);
  EXPECT_EQ(db.store.sync_count(), syncs);

  // Taken by another page meanwhile: a new page, recorded in the header and synced.
  ASSERT_TRUE(db.pm->free(index_page, ignoring).has_value());
  PageNumber taker = allocate_ok(*db.pm, P).page_number();
  EXPECT_EQ(taker, index_page);
  ASSERT_TRUE(db.pm->reserve_region_index_page().has_value());
  EXPECT_NE(db.header().region_tracker, index_page);
  EXPECT_EQ(db.store.sync_count(), syncs + 1);
  EXPECT_EQ(parse(db.store.durable_image()).header.region_tracker, db.header().region_tracker);
}

TEST(PageManagerPages, PageRefsKeepTheirBytesWhileThePageIsEdited) {
  Db db = make_db(1024, 300);
  PageNumber page;
  {
    WritablePage w = allocate_ok(*db.pm, P);
    page = w.page_number();
    w.memory_mut()[10] = 1;
  }
  PageRef guard = db.pm->get_page(page).value();
  {
    WritablePage w = db.pm->get_page_mut(page).value();
    EXPECT_EQ(w.memory()[10], 1);
    w.memory_mut()[10] = 2;
  }
  EXPECT_EQ(guard.memory()[10], 1);
  EXPECT_EQ(db.pm->get_page(page).value().memory()[10], 2);
}

TEST(PageManagerPages, ANewPageIsZeroEvenWhenAStaleImageWasCached) {
  Db db = make_db(1024, 300);
  PageNumber page;
  {
    WritablePage w = allocate_ok(*db.pm, P);
    page = w.page_number();
    std::fill(w.memory_mut().begin(), w.memory_mut().end(), 0xAB);
  }
  ASSERT_TRUE(db.pm->commit(root_at(page, 1), std::nullopt, std::nullopt, 1, false, false));
  PageTracker ignoring = PageTracker::ignoring();
  ASSERT_TRUE(db.pm->free(page, ignoring).has_value());
  PageRef stale = db.pm->get_page(page).value();  // the old bytes, cached again
  EXPECT_EQ(stale.memory()[0], 0xAB);
  WritablePage reused = allocate_ok(*db.pm, P);
  ASSERT_EQ(reused.page_number(), page);
  EXPECT_EQ(std::count(reused.memory().begin(), reused.memory().end(), 0),
            static_cast<std::ptrdiff_t>(P));
  EXPECT_EQ(stale.memory()[0], 0xAB);
}

TEST(PageManagerPages, DamagedPageNumbersAreCorruption) {
  Db db = make_db(1024, 300);
  PageTracker ignoring = PageTracker::ignoring();
  for (PageNumber bad :
       {PageNumber{7, 0, 0}, PageNumber{0, 300, 0}, PageNumber{0, 100, 2}, PageNumber{0, 0, 21}}) {
    auto page = db.pm->get_page(bad);
    ASSERT_FALSE(page.has_value()) << to_string(bad);
    EXPECT_TRUE(page.error().is<StorageError::Corrupted>());
    EXPECT_TRUE(db.pm->get_page_mut(bad).error().is<StorageError::Corrupted>());
    EXPECT_TRUE(db.pm->free(bad, ignoring).error().is<StorageError::Corrupted>());
  }
  EXPECT_EQ(to_string(db.pm->get_page(PageNumber{7, 0, 0}).error()),
            "DB corrupted: page r7.0/0 lies outside the file");
  // A page inside the layout but never written still reads (zeros), and nothing failed for good.
  EXPECT_TRUE(db.pm->get_page(PageNumber{0, 299, 0}).has_value());
  EXPECT_FALSE(db.pm->storage().io_failed());
}

}  // namespace
}  // namespace zorv
