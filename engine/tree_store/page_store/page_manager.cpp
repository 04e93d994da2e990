/*
 * Serves page allocation, page access and commits for one database file by keeping three things in
 * step: the header with its allocators, the set of uncommitted pages, and the page cache over the
 * file. An allocation asks the buddy allocators first, grows the file if they have nothing, and
 * then gets a zeroed buffer from the cache. Page fetches take no state lock; they check the page
 * number against an atomic copy of the layout bounds, which must be republished whenever the
 * layout changes. A commit edits a copy of the header, writes and flushes it through the cache,
 * and installs it in memory once that has succeeded. A failure that may leave file and memory
 * apart sets the recovery flag, after which commits and rollbacks assert and closing writes
 * nothing.
 */
#include "engine/tree_store/page_store/page_manager.hpp"

#include <algorithm>
#include <exception>

namespace zorv {

namespace {

// Smallest order whose block of 2^order pages holds the size, rounding up to whole pages first.
// With 4096-byte pages, 10000 bytes need 3 pages, so the loop stops at order 2 (4 pages). A size
// of 0 gives 0 pages and therefore order 0, one page.
std::uint8_t order_for(std::uint64_t size, std::uint32_t page_size) {
  std::uint64_t pages = (size + page_size - 1) / page_size;
  std::uint8_t order = 0;
  while ((std::uint64_t{1} << order) < pages) ++order;
  return order;
}

// Packs the region count and the last region's data pages into one word, so that a reader can
// never combine the count of one layout with the last region of another. Three regions whose last
// has 100 pages give 3 in the high half and 100 in the low half. A layout without regions packs to
// 0, which makes locate refuse any page.
std::uint64_t pack_bounds(const FileLayout& layout) {
  std::uint32_t regions = layout.num_regions();
  std::uint32_t last_pages = regions == 0 ? 0 : layout.region_layout(regions - 1).num_pages;
  return std::uint64_t{regions} << 32 | last_pages;
}

StorageError page_outside(PageNumber page, std::string_view what) {
  return StorageError::corrupted(fmt::format("page {} {}", to_string(page), what));
}

}  // namespace

SharedPageManager PageManager::create(std::unique_ptr<CachedFile> storage, FileHeader header,
                                      RegionAllocators allocators, bool needs_recovery) {
  // make_shared cannot reach the private constructor.
  SharedPageManager manager(new PageManager());
  manager->page_size_ = header.page_size;
  manager->region_max_data_pages_ = header.region_max_data_pages;
  // Bytes from the start of one region to the next: data pages plus header pages. The factors are
  // widened to 64 bits before multiplying, as the product may not fit in 32.
  manager->region_size_ =
      std::uint64_t{header.page_size} *
      (std::uint64_t{header.region_max_data_pages} + header.region_header_pages);
  manager->region_header_size_ = std::uint64_t{header.page_size} * header.region_header_pages;
  manager->file_format_ = header.primary().version;
  manager->needs_recovery_.store(needs_recovery);
  manager->storage_ = std::move(storage);
  // Has to come before the header is moved into the state two lines down, as do the other reads of
  // header above.
  manager->layout_bounds_.store(pack_bounds(header.layout()));
  manager->state_ = PageManagerState{std::move(header), std::move(allocators)};
  engine_assert(manager->page_size_ > 0, "page size is zero");
  return manager;
}

PageManager::~PageManager() {
  close();
}

// Publishes new bounds with a release store that pairs with the acquire load in locate. Both grow
// and shrink_trailing_space call it right after set_layout; without that, locate would reject
// pages of a new region or accept pages that were cut off.
void PageManager::layout_changed(const PageManagerState& state) {
  layout_bounds_.store(pack_bounds(state.header.layout()), std::memory_order_release);
}

// Works from one atomic load and from fields set once in create, so fetches do not wait for an
// allocation or commit that holds the state lock.
std::expected<PageManager::PageSpan, StorageError> PageManager::locate(PageNumber page) const {
  std::uint64_t bounds = layout_bounds_.load(std::memory_order_acquire);
  std::uint32_t regions = static_cast<std::uint32_t>(bounds >> 32);
  std::uint32_t last_pages = static_cast<std::uint32_t>(bounds);
  // The order is checked before it is used as a shift count below.
  if (page.page_order > MAX_PAGE_ORDER || page.region >= regions) {
    return std::unexpected(page_outside(page, "lies outside the file"));
  }
  // Only the last region can be shorter than the maximum; the ones before it are full.
  std::uint64_t region_pages = page.region + 1 == regions ? last_pages : region_max_data_pages_;
  // One past the last base page covered. The index counts blocks of the page's own order: index 5
  // at order 2 covers base pages 20 to 23, so end is 24 and the region needs at least 24 pages.
  std::uint64_t end = (std::uint64_t{page.page_index} + 1) << page.page_order;
  if (end > region_pages) return std::unexpected(page_outside(page, "lies outside its region"));
  return PageSpan{page_offset_precomputed(page, page_size_, region_size_, region_header_size_),
                  page_length(page, page_size_)};
}

// --- Allocation ------------------------------------------------------------------------------

std::optional<PageNumber> PageManager::allocate_in_regions(PageManagerState& state,
                                                           std::uint8_t order) {
  RegionFreeIndex& index = state.allocators.free_index;
  engine_assert(order < index.tracker_count(), "page order beyond the region free index");
  // The index is only a hint: it may name a region that has no block of this order left, or one
  // beyond the current allocators. Such an entry is marked unavailable and the search goes on, so
  // each pass either returns a page or removes one candidate, and the loop ends.
  while (auto region = index.first_available(order)) {
    if (*region < state.allocators.allocators.size()) {
      if (auto block = state.allocators.allocators[*region].alloc(order)) {
        return PageNumber{*region, *block, order};
      }
    }
    index.mark_unavailable(*region, order);
  }
  return std::nullopt;
}

// Enlarges the file so that a block of the given order fits. The caller holds the state lock and
// must retry the allocation itself, since no page is reserved here.
std::expected<void, StorageError> PageManager::grow(PageManagerState& state, std::uint8_t order) {
  const FileHeader& header = state.header;
  const std::uint64_t P = header.page_size;
  const std::uint64_t M = header.region_max_data_pages;
  const std::uint64_t F = header.full_region_count;
  const std::uint64_t T = header.trailing_region_data_pages;
  const std::uint64_t R = P << order;
  engine_assert(M > 0, "region max data pages is zero");

  // Double while there is no full region; afterwards add one or two whole regions.
  std::uint64_t desired;
  // Asks for twice the request on top of the present pages, because a buddy block must start at a
  // multiple of its size and the first free page may not be aligned. With T = 100 and a 64-page
  // request, 2T is 200 and T + 128 is 228, so 228 pages are asked for; pages 128 to 191 then form
  // an aligned block.
  if (F == 0) {
    desired = std::max(2 * T * P, T * P + 2 * R);
  } else if (T == 0) {
    desired = (F + 1) * M * P;
  } else {
    // Completing the partial region is enough only if its missing part exceeds twice the request;
    // otherwise one more region is added. With F = 1, M = 1000 and T = 900, 100 pages are missing:
    // a 32-page request (64 < 100) asks for 2 full regions, a 64-page request (128 >= 100) for 3.
    desired = 2 * R >= (M - T) * P ? (F + 2) * M * P : (F + 1) * M * P;
  }
  FileLayout old_layout = header.layout();
  FileLayout new_layout =
      FileLayout::calculate(desired, header.region_max_data_pages, header.page_size);
  // A file may reserve more header pages per region than its allocators need; it grows with the
  // geometry it has.
  new_layout.full_region_layout =
      RegionLayout::make(header.region_max_data_pages, header.region_header_pages, P);
  if (new_layout.trailing_region) {
    new_layout.trailing_region =
        RegionLayout::make(new_layout.trailing_region->num_pages, header.region_header_pages, P);
  }
  engine_assert(new_layout.len() >= old_layout.len(),
                "assertion failed: new_layout.len() >= layout.len()");

  // The file is extended before the allocators and header learn of it, so no page beyond the end
  // of the file can be handed out. On failure both keep the old layout, but the real file length
  // is now uncertain, hence the recovery flag.
  if (auto resized = storage_->set_len(new_layout.len()); !resized) {
    set_needs_recovery(true);
    return resized;
  }
  state.allocators.resize_to(new_layout);
  state.header.set_layout(new_layout);
  layout_changed(state);
  return {};
}

std::expected<WritablePage, StorageError> PageManager::allocate(std::uint64_t size,
                                                                bool transactional) {
  std::uint8_t order = order_for(size, page_size_);
  engine_assert(order <= MAX_PAGE_ORDER, "allocation larger than the largest page order");

  // Held to the end of the function, so choosing the block, growing the file and creating the
  // zeroed buffer are one step for other users of the state.
  std::lock_guard state_lock(state_mutex_);
  std::optional<PageNumber> page = allocate_in_regions(state_, order);
  if (!page) {
    if (auto grown = grow(state_, order); !grown) return std::unexpected(grown.error());
    page = allocate_in_regions(state_, order);
    engine_assert(page.has_value(), "no free page after growing the file");
  }

  if (transactional) {
    std::lock_guard lock(uncommitted_mutex_);
    // insert reports whether the page was new to the set. A page already in it would mean that the
    // allocator gave out the same block twice.
    bool inserted = allocated_since_commit_.insert(*page);
    engine_assert(inserted, "allocated page is already uncommitted");
  }

  std::uint64_t offset =
      page_offset_precomputed(*page, page_size_, region_size_, region_header_size_);
  // A stale cached image of a free page may be cached still; new pages always start as zeros so
  // bytes the B-tree builders leave alone (reserved fields, page tails) are deterministic. The
  // cache hands out a private buffer, so no reader sees this.
  auto writable = storage_->write_zeroed(offset, page_length(*page, page_size_));
  if (!writable) return std::unexpected(std::move(writable.error()));
  writable->set_page_number(*page);
  return std::move(*writable);
}

// --- Freeing ---------------------------------------------------------------------------------

std::expected<void, StorageError> PageManager::free_page(PageNumber page, PageTracker& tracker) {
  auto span = locate(page);
  if (!span) return std::unexpected(std::move(span.error()));

  std::lock_guard state_lock(state_mutex_);
  auto& allocators = state_.allocators.allocators;
  // locate checked the number against the published bounds without the lock; here it is checked
  // again against the allocators themselves, which are about to be indexed.
  if (page.region >= allocators.size()) {
    return std::unexpected(page_outside(page, "lies outside the region allocators"));
  }
  BuddyAllocator& allocator = allocators[page.region];
  std::uint64_t end = (std::uint64_t{page.page_index} + 1) << page.page_order;
  // The order test comes first because is_allocated and free are only meant to see blocks this
  // allocator can represent. Refusing here leaves tracker, allocator and cache untouched.
  if (page.page_order > allocator.max_order() || end > allocator.len() ||
      !allocator.is_allocated(page.page_index, page.page_order)) {
    // A damaged tree naming a page twice, or one that was never handed out.
    return std::unexpected(page_outside(page, "is freed but not allocated"));
  }

  tracker.record_free(page);
  allocator.free(page.page_index, page.page_order);
  state_.allocators.free_index.mark_available(page.region, page.page_order);
  // The cached image and the pending write both go, so that the old bytes are neither served from
  // the cache nor written out later for a page that may get a new owner.
  storage_->invalidate(span->offset, span->len);
  return storage_->cancel_pending_write(span->offset);
}

std::expected<void, StorageError> PageManager::free(PageNumber page, PageTracker& tracker) {
  {
    // This lock is released before free_page takes the state lock; holding both would reverse the
    // order used by allocate and rollback_uncommitted_writes and could deadlock.
    std::lock_guard lock(uncommitted_mutex_);
    allocated_since_commit_.erase(page);
  }
  return free_page(page, tracker);
}

std::expected<bool, StorageError> PageManager::free_if_uncommitted(PageNumber page,
                                                                   PageTracker& tracker) {
  {
    std::lock_guard lock(uncommitted_mutex_);
    // erase is test and removal in one step under the lock. A committed page is not in the set, so
    // the call returns false and changes nothing.
    if (!allocated_since_commit_.erase(page)) return false;
  }
  if (auto freed = free_page(page, tracker); !freed) return std::unexpected(freed.error());
  return true;
}

bool PageManager::uncommitted(PageNumber page) const {
  std::lock_guard lock(uncommitted_mutex_);
  return allocated_since_commit_.contains(page);
}

void PageManager::rollback_uncommitted_writes() {
  engine_assert(!needs_recovery(), "rollback while the file needs recovery");
  std::lock_guard state_lock(state_mutex_);
  std::lock_guard lock(uncommitted_mutex_);
  // Repeats the steps of free_page instead of calling it, since free_page locks the state mutex,
  // which is already held here and is not recursive. No page tracker is told of these frees.
  allocated_since_commit_.for_each([&](PageNumber page) {
    state_.allocators.free_index.mark_available(page.region, page.page_order);
    engine_assert(page.region < state_.allocators.allocators.size(),
                  "uncommitted page outside the region allocators");
    state_.allocators.allocators[page.region].free(page.page_index, page.page_order);
    std::uint64_t offset =
        page_offset_precomputed(page, page_size_, region_size_, region_header_size_);
    storage_->invalidate(offset, page_length(page, page_size_));
    // A page still handed out stays pending; its bytes never matter again.
    (void)storage_->cancel_pending_write(offset);
  });
  // Emptied after the walk, not page by page, so the set does not change while it is being
  // iterated.
  allocated_since_commit_.clear();
}

std::expected<void, StorageError> PageManager::mark_page_allocated(PageNumber page) {
  std::lock_guard state_lock(state_mutex_);
  auto& allocators = state_.allocators.allocators;
  if (page.region >= allocators.size()) {
    return std::unexpected(page_outside(page, "lies outside the region allocators"));
  }
  // The region free index is not adjusted. It may go on listing the region for an order that is
  // now used up, which allocate_in_regions corrects when an allocation fails there.
  if (!allocators[page.region].record_alloc(page.page_index, page.page_order)) {
    return std::unexpected(
        page_outside(page, "overlaps allocated pages or lies outside its region"));
  }
  return {};
}

// --- Page access -----------------------------------------------------------------------------

std::expected<PageRef, StorageError> PageManager::get_page(PageNumber page, bool known_clean) {
  auto span = locate(page);
  if (!span) return std::unexpected(std::move(span.error()));
  return storage_->read(span->offset, span->len, known_clean, page);
}

std::expected<PageRef, StorageError> PageManager::get_page_head(PageNumber page,
                                                                std::uint64_t head_len) {
  auto span = locate(page);
  if (!span) return std::unexpected(std::move(span.error()));
  return storage_->read_head(span->offset, span->len, head_len, page);
}

std::expected<PageBuffer*, StorageError> PageManager::borrow_page(PageNumber page,
                                                                  const PageTable::Pin& pin) {
  auto span = locate(page);
  if (!span) return std::unexpected(std::move(span.error()));
  return storage_->borrow(span->offset, span->len, pin);
}

std::expected<WritablePage, StorageError> PageManager::get_page_mut(PageNumber page) {
  auto span = locate(page);
  if (!span) return std::unexpected(std::move(span.error()));
  // With overwrite false the handle starts from the page's present bytes, so callers may change
  // just part of it.
  auto writable = storage_->write(span->offset, span->len, /*overwrite=*/false);
  if (!writable) return std::unexpected(std::move(writable.error()));
  writable->set_page_number(page);
  return std::move(*writable);
}

// --- Latest commit ---------------------------------------------------------------------------

const CommitSlot& PageManager::latest_slot() const {
  return read_from_secondary_ ? state_.header.secondary() : state_.header.primary();
}

std::optional<TreeRoot> PageManager::get_data_root() const {
  std::lock_guard lock(state_mutex_);
  return latest_slot().user_root;
}

std::optional<TreeRoot> PageManager::get_system_root() const {
  std::lock_guard lock(state_mutex_);
  return latest_slot().system_root;
}

std::optional<TreeRoot> PageManager::get_freed_root() const {
  std::lock_guard lock(state_mutex_);
  return latest_slot().freed_root;
}

std::expected<std::uint64_t, StorageError> PageManager::get_last_committed_transaction_id() const {
  // C++ mutexes are never poisoned, so `LockPoisoned` does not arise here.
  std::lock_guard lock(state_mutex_);
  return latest_slot().transaction_id;
}

std::uint64_t PageManager::durable_transaction_id() const {
  std::lock_guard lock(state_mutex_);
  return state_.header.primary().transaction_id;
}

bool PageManager::two_phase_commit_flag() const {
  std::lock_guard lock(state_mutex_);
  return state_.header.two_phase_commit;
}

// --- Header writes and commits ---------------------------------------------------------------

std::expected<void, StorageError> PageManager::write_header(const FileHeader& header) {
  // The old content is not needed, as the header is serialized afresh from memory.
  auto page = storage_->write(0, DB_HEADER_SIZE, /*overwrite=*/true);
  if (!page) return std::unexpected(std::move(page.error()));
  auto bytes = header.to_bytes(/*with_magic=*/true);
  std::copy(bytes.begin(), bytes.end(), page->memory_mut().begin());
  return {};
}

std::expected<void, StorageError> PageManager::mark_recovery_required() {
  std::lock_guard lock(state_mutex_);
  engine_assert(!state_.header.recovery_required,
                "assertion failed: !state.header.recovery_required");
  // Set in the state and not just in the written bytes: commit copies this header, so later
  // commits keep the flag in the file until close or end_repair clears it.
  state_.header.recovery_required = true;
  if (auto written = write_header(state_.header); !written) return written;
  return storage_->flush(false);
}

std::expected<void, StorageError> PageManager::non_durable_commit(
    std::optional<TreeRoot> user_root, std::optional<TreeRoot> system_root,
    std::optional<TreeRoot> freed_root, std::uint64_t transaction_id) {
  engine_assert(!needs_recovery(), "non-durable commit while the file needs recovery");
  {
    std::lock_guard lock(uncommitted_mutex_);
    // The pages now belong to a commit, so a later rollback must not free them and
    // free_if_uncommitted must refuse them.
    allocated_since_commit_.clear();
  }
  // Pages are flushed before the new roots become visible through the secondary slot.
  if (auto flushed = storage_->flush_write_buffer(); !flushed) return flushed;

  std::lock_guard lock(state_mutex_);
  // The primary slot stays as it is, so durable_transaction_id does not move. A further
  // non-durable commit, or the next durable one, overwrites this same slot.
  CommitSlot& slot = state_.header.secondary();
  slot.transaction_id = transaction_id;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  read_from_secondary_ = true;
  return {};
}

// Measures the free run at the end of the last region and cuts it in memory if it covers at least
// half of that region. Normally half of the run is removed and the rest stays as room for new
// pages. The caller holds the state lock and must cut the file itself, once the header is durable.
std::optional<FileLayout> PageManager::shrink_trailing_space(PageManagerState& state) {
  FileHeader& header = state.header;
  const std::uint32_t F = header.full_region_count;
  const std::uint32_t T = header.trailing_region_data_pages;
  const std::uint32_t M = header.region_max_data_pages;
  const std::uint32_t regions = F + (T > 0 ? 1 : 0);
  engine_assert(regions > 0, "layout without regions");
  const std::uint32_t last = T > 0 ? F : F - 1;
  const BuddyAllocator& allocator = state.allocators.allocators.at(last);

  // The free tail: walk back from the last page over the largest free blocks holding it.
  const std::uint32_t L = allocator.len();
  std::uint64_t p = L - 1;
  std::uint64_t tail = 0;
  while (true) {
    std::optional<std::uint8_t> found;
    // Finds the free block that contains page p by trying each order; p >> k is the index of the
    // order-k block around p. With 16 pages and 8 to 15 free as one block, p = 15 matches at k = 3
    // with index 1, tail becomes 8 and p moves to 7.
    for (std::uint8_t k = 0; k <= allocator.max_order(); ++k) {
      if (allocator.is_free(static_cast<std::uint32_t>(p >> k), k)) {
        found = k;
        break;
      }
    }
    if (!found) break;
    std::uint64_t block = std::uint64_t{1} << *found;
    tail += block;
    // The block reached page 0, so the whole region is free; subtracting would wrap the unsigned
    // p.
    if (block > p) break;
    p -= block;
  }
  if (tail < L / 2) return std::nullopt;
  // A wholly free region is dropped if another one remains; a sole region is only halved, so the
  // file keeps at least one. In the 16-page example the tail of 8 removes 4 pages.
  std::uint64_t remove = (tail == L && regions >= 2) ? tail : tail / 2;
  // Reached with tiny regions: for L = 1, L / 2 is 0, so even a tail of 0 passes the test above,
  // and a tail of 1 halves to 0.
  if (remove == 0) return std::nullopt;

  FileLayout old_layout = header.layout();
  FileLayout new_layout = old_layout;
  // Without a trailing region the last full one is cut, so it leaves the full count and comes back
  // as a shorter trailing region. With F = 2, M = 16 and 4 pages removed, the result is one full
  // region and a trailing one of 12.
  if (T == 0) {
    new_layout.num_full_regions = F - 1;
    if (remove >= M) {
      new_layout.trailing_region.reset();
    } else {
      new_layout.trailing_region = RegionLayout::make(static_cast<std::uint32_t>(M - remove),
                                                      header.region_header_pages, header.page_size);
    }
  } else {
    engine_assert(remove <= T, "assertion failed: pages <= trailing.num_pages");
    if (remove == T) {
      new_layout.trailing_region.reset();
    } else {
      new_layout.trailing_region = RegionLayout::make(static_cast<std::uint32_t>(T - remove),
                                                      header.region_header_pages, header.page_size);
    }
  }
  engine_assert(new_layout.len() <= old_layout.len(),
                "assertion failed: new_layout.len() <= layout.len()");
  // Memory shrinks before the file, so no page in the part to be cut can be allocated between here
  // and the set_len in commit.
  state.allocators.resize_to(new_layout);
  header.set_layout(new_layout);
  layout_changed(state);
  return new_layout;
}

std::expected<void, StorageError> PageManager::commit(std::optional<TreeRoot> user_root,
                                                      std::optional<TreeRoot> system_root,
                                                      std::optional<TreeRoot> freed_root,
                                                      std::uint64_t transaction_id, bool eventual,
                                                      bool two_phase) {
  engine_assert(!needs_recovery(), "commit while the file needs recovery");

  std::optional<FileLayout> shrunk;
  FileHeader header;
  {
    std::lock_guard lock(state_mutex_);
    shrunk = shrink_trailing_space(state_);
    // The commit works on a copy taken after the shrink, so it carries the new layout, while a
    // failed write leaves the slots in memory unchanged.
    header = state_.header;
  }

  CommitSlot& slot = header.secondary();
  // Remembered to detect, when the copy is installed at the end, that another commit changed the
  // slot while the state lock was not held.
  const std::uint64_t old_id = slot.transaction_id;
  slot.user_root = user_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  slot.transaction_id = transaction_id;
  slot.version = file_format_;

  auto fail = [&](StorageError error) -> std::expected<void, StorageError> {
    set_needs_recovery(true);
    return std::unexpected(std::move(error));
  };

  // The new slot is staged while the old one is still primary. With two_phase this state is
  // flushed on its own, so the new slot is written out before the swap points to it; otherwise
  // both header writes go out with the single flush below.
  if (auto written = write_header(header); !written) return fail(written.error());
  if (two_phase) {
    if (auto flushed = storage_->flush(eventual); !flushed) return fail(flushed.error());
  }
  header.swap_primary_slot();
  header.two_phase_commit = two_phase;
  if (auto written = write_header(header); !written) return fail(written.error());
  if (auto flushed = storage_->flush(eventual); !flushed) return fail(flushed.error());

  // The new slot is durable: the commit stands whatever happens now. Failing to cut the free
  // tail leaves the file longer than its header says; memory and file then disagree, so the
  // file is repaired at the next open (and the page cache refuses further writes).
  if (shrunk) {
    if (auto cut = storage_->set_len(shrunk->len()); !cut) set_needs_recovery(true);
  }

  {
    // Waits until the flushes have succeeded: until then the pages are still uncommitted.
    std::lock_guard lock(uncommitted_mutex_);
    allocated_since_commit_.clear();
  }

  std::lock_guard lock(state_mutex_);
  engine_assert(state_.header.secondary().transaction_id == old_id,
                "the header changed during a commit");
  state_.header = std::move(header);
  read_from_secondary_ = false;
  return {};
}

std::expected<void, StorageError> PageManager::reserve_region_index_page() {
  std::unique_lock lock(state_mutex_);
  const std::uint64_t index_len = state_.allocators.free_index.byte_len();
  engine_assert(state_.header.primary().version != FILE_FORMAT_VERSION3,
                "version-3 files have no region free index page");
  PageNumber page = state_.header.region_tracker;
  auto& allocators = state_.allocators.allocators;
  // Region and order come from the header in the file, so they are checked before they index the
  // allocators or serve as a shift count.
  if (page.region >= allocators.size() || page.page_order > allocators[page.region].max_order()) {
    return std::unexpected(page_outside(page, "of the region free index lies outside the file"));
  }
  BuddyAllocator& allocator = allocators[page.region];
  std::uint64_t end = (std::uint64_t{page.page_index} + 1) << page.page_order;
  bool in_range = end <= allocator.len();
  // record_alloc stands last because it changes the allocator; it runs only if the page is in
  // range, free and large enough for the index.
  if (in_range && !allocator.is_allocated(page.page_index, page.page_order) &&
      (std::uint64_t{page_size_} << page.page_order) >= index_len &&
      allocator.record_alloc(page.page_index, page.page_order)) {
    return {};
  }
  // allocate locks the state mutex itself, so keeping it here would deadlock.
  lock.unlock();

  // The page is taken (or too small): the index moves to a new page, written at the next store.
  PageNumber new_page;
  {
    // Non-transactional, so the page stays out of the uncommitted set and a rollback cannot free
    // it.
    auto allocated = allocate(index_len, /*transactional=*/false);
    if (!allocated) return std::unexpected(std::move(allocated.error()));
    new_page = allocated->page_number();
  }
  lock.lock();
  engine_assert(state_.header.primary().version != FILE_FORMAT_VERSION3,
                "version-3 files have no region free index page");
  state_.header.region_tracker = new_page;
  if (auto written = write_header(state_.header); !written) return written;
  if (auto flushed = storage_->flush_write_buffer(); !flushed) return flushed;
  return storage_->sync_data(false);
}

std::expected<void, StorageError> PageManager::end_repair() {
  if (file_format_ != FILE_FORMAT_VERSION3) {
    // Called before the state lock is taken, because it locks the same mutex.
    if (auto reserved = reserve_region_index_page(); !reserved) return reserved;
  }
  std::lock_guard lock(state_mutex_);
  if (file_format_ != FILE_FORMAT_VERSION3) {
    engine_assert(state_.header.primary().version != FILE_FORMAT_VERSION3,
                  "version-3 slot in a version-2 file");
    auto stored = state_.allocators.write_to_pages(state_.header.region_tracker,
                                                   state_.header.layout(), *storage_);
    if (!stored) return stored;
    // A header that says "closed cleanly" makes the next open trust the region headers, and the
    // cache writes the header (offset 0) before them: they reach the disk first, on their own.
    if (auto synced = storage_->flush(false); !synced) return synced;
  }
  state_.header.recovery_required = false;
  if (auto written = write_header(state_.header); !written) return written;
  auto flushed = storage_->flush(false);
  set_needs_recovery(false);
  return flushed;
}

void PageManager::close() {
  // During exception unwinding nothing is written, so recovery_required keeps the value it has in
  // the file.
  if (std::uncaught_exceptions() > 0) return;
  if (needs_recovery()) return;

  if (file_format_ != FILE_FORMAT_VERSION3) {
    PageNumber tracker_page;
    {
      std::lock_guard lock(state_mutex_);
      engine_assert(state_.header.primary().version != FILE_FORMAT_VERSION3,
                    "version-3 slot in a version-2 file");
      // Copied out under the lock, which must be released before free and
      // reserve_region_index_page lock it again.
      tracker_page = state_.header.region_tracker;
    }
    // The stored index must not show its own page as taken; reserve it again right after.
    PageTracker ignoring = PageTracker::ignoring();
    if (!free(tracker_page, ignoring)) return;
    if (!reserve_region_index_page()) return;
  }

  std::lock_guard lock(state_mutex_);
  if (file_format_ != FILE_FORMAT_VERSION3) {
    auto stored = state_.allocators.write_to_pages(state_.header.region_tracker,
                                                   state_.header.layout(), *storage_);
    if (!stored) return;
  }
  // Pages and stored allocators must be on disk before the header that declares a clean close; a
  // failed flush leaves that header unwritten.
  if (!storage_->flush(false)) return;
  if (!needs_recovery()) {
    state_.header.recovery_required = false;
    (void)write_header(state_.header);
    (void)storage_->flush(false);
  }
}

}  // namespace zorv
