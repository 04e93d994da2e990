#include "engine/db.hpp"

#include <fmt/format.h>

#include <bit>
#include <system_error>
#include <thread>

#include "engine/transactions/allocator_state.hpp"
#include "engine/transactions/page_list.hpp"
#include "engine/transactions/savepoints.hpp"
#include "engine/transactions/system_tables.hpp"
#include "engine/transactions/tree_walk.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/region.hpp"

namespace zorv {

struct Database::Inner {
  SharedPageManager mem;
  std::shared_ptr<TransactionRegistry> registry;
  std::shared_ptr<DatabaseShared> shared = std::make_shared<DatabaseShared>();

  ~Inner();
};

namespace {

StorageError invalid_data() {
  return StorageError::io(
      IoError{std::make_error_code(std::errc::illegal_byte_sequence), "invalid data"});
}

std::expected<WriteTransaction, TransactionError> begin_write_on(Database::Inner& db) {
  if (db.mem->storage().io_failed() || db.mem->needs_recovery()) {
    return std::unexpected(TransactionError(StorageError::previous_io()));
  }
  const TransactionId id = db.registry->start_write_transaction();
  auto st = std::make_shared<WriteTransactionState>();
  st->shared = db.shared;
  db.shared->writer_thread.store(std::this_thread::get_id());
  st->mem = db.mem;
  st->registry = db.registry;
  st->guard = TransactionGuard::new_write(db.registry, id);
  st->transaction_id = id;
  const bool v3 = db.mem->file_format() == FILE_FORMAT_VERSION3;
  st->freed_pages = make_shared_page_list();
  st->system_freed_pages = make_shared_page_list();
  st->legacy_freed_pages = make_shared_page_list();
  st->post_commit_frees = make_shared_page_list();
  st->user_tracker =
      make_shared_page_tracker(v3 ? PageTracker::tracking() : PageTracker::ignoring());
  st->system_tracker = make_shared_page_tracker(PageTracker::ignoring());
  st->freed_tracker = make_shared_page_tracker(PageTracker::ignoring());
  st->tables.emplace(db.mem->get_data_root(), db.mem, st->guard, st->freed_pages, st->user_tracker);
  st->system_tables.emplace(db.mem->get_system_root(), db.mem, st->guard, st->system_freed_pages,
                            st->system_tracker);
  st->freed_tree_root = db.mem->get_freed_root();
  return WriteTransaction(std::move(st));
}

// ---- Repair ------------------------------------------------------------------------------------

std::expected<bool, StorageError> verify_roots(const SharedPageManager& mem) {
  auto user = verify_catalog_checksums(mem, mem->get_data_root());
  if (!user || !*user) return user;
  auto system = verify_catalog_checksums(mem, mem->get_system_root());
  if (!system || !*system) return system;
  if (auto freed = mem->get_freed_root()) {
    return verify_tree_checksum(*mem, freed->root, freed->checksum,
                                TransactionIdWithPaginationType::fixed_width,
                                PageListType::fixed_width);
  }
  return true;
}

std::expected<void, StorageError> mark(PageManager& mem, PageNumber page) {
  return mem.mark_page_allocated(page);
}

// Marks a catalogue tree and every table tree it lists.
std::expected<void, StorageError> repair_mark_reachable(const SharedPageManager& mem,
                                                        TreeRoot root) {
  PageVisitor mark_page = [&](PageNumber page) { return mark(*mem, page); };
  std::vector<StoredTableDefinition> tables;
  auto walked =
      walk_tree(*mem, root.root, StrType::fixed_width, StoredDefinitionBytesType::fixed_width,
                mark_page, [&](Bytes, Bytes value) -> std::expected<void, StorageError> {
                  auto def = StoredTableDefinition::from_bytes(value);
                  if (!def) return std::unexpected(def.error());
                  tables.push_back(std::move(*def));
                  return {};
                });
  if (!walked) return walked;
  for (const auto& def : tables) {
    if (!def.table_root) continue;
    auto r = def.kind == TableKind::Multimap
                 ? walk_multimap_tree(*mem, def.table_root->root, def.fixed_key_width,
                                      def.fixed_value_width, mark_page)
                 : walk_tree(*mem, def.table_root->root, def.fixed_key_width, def.fixed_value_width,
                             mark_page, {});
    if (!r) return r;
  }
  return {};
}

std::expected<void, StorageError> mark_listed_pages(const SharedPageManager& mem,
                                                    const std::optional<TreeRoot>& root) {
  auto entries = page_list_entries_below(*mem, root, UINT64_MAX);
  if (!entries) return std::unexpected(entries.error());
  // Entries of the very last id are included too: nothing is below 2^64 - 1 in practice.
  for (const auto& entry : *entries) {
    for (PageNumber page : entry.pages) {
      if (auto r = mark(*mem, page); !r) return r;
    }
  }
  return {};
}

std::expected<void, StorageError> repair_mark_page_list_pages(const SharedPageManager& mem,
                                                              std::string_view name) {
  auto root = mem->get_system_root();
  if (!root) return {};
  auto view = CatalogView::open(root, false, TransactionGuard::fake(), mem);
  if (!view) return std::unexpected(view.error());
  auto def = catalog_get_checked<TransactionIdWithPaginationType, PageListType>(*view, name);
  if (!def) {
    if (auto* storage = def.error().get_if<TableError::Storage>()) {
      return std::unexpected(storage->error);
    }
    return std::unexpected(StorageError::corrupted(fmt::format("Unable to open {}", name)));
  }
  if (!*def) return {};
  return mark_listed_pages(mem, (*def)->table_root);
}

bool call_callback(const RepairCallback& callback, double progress) {
  RepairSession session{progress, false};
  if (callback) callback(session);
  return session.aborted;
}

struct RepairedRoots {
  std::optional<TreeRoot> user, system, freed;
};

// `other_slot_corrupted`: the slot that is not primary failed its checksum at open, so its
// roots are never taken as a fallback.
std::expected<RepairedRoots, DatabaseError> repair(const SharedPageManager& mem,
                                                   const RepairCallback& callback,
                                                   bool other_slot_corrupted) {
  auto intact = verify_roots(mem);
  if (!intact) return std::unexpected(DatabaseError(intact.error()));
  if (!*intact) {
    if (mem->two_phase_commit_flag()) {
      return std::unexpected(
          DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    if (call_callback(callback, 0.3)) return std::unexpected(DatabaseError::RepairAborted{});
    if (other_slot_corrupted) {
      return std::unexpected(DatabaseError(
          StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
    {
      auto locked = mem->lock_state();
      locked.state.header.swap_primary_slot();
    }
    mem->storage().clear_read_cache();
    auto again = verify_roots(mem);
    if (!again) return std::unexpected(DatabaseError(again.error()));
    if (!*again) {
      return std::unexpected(DatabaseError(
          StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }
  if (call_callback(callback, 0.6)) return std::unexpected(DatabaseError::RepairAborted{});
  {
    auto locked = mem->lock_state();
    locked.state.allocators = RegionAllocators::create(locked.state.header.layout());
  }
  RepairedRoots roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
  if (roots.user) {
    if (auto r = repair_mark_reachable(mem, *roots.user); !r) {
      return std::unexpected(DatabaseError(r.error()));
    }
  }
  if (roots.freed) {
    auto r =
        walk_tree(*mem, roots.freed->root, TransactionIdWithPaginationType::fixed_width,
                  PageListType::fixed_width, [&](PageNumber page) { return mark(*mem, page); }, {});
    if (!r) return std::unexpected(DatabaseError(r.error()));
    if (auto m = mark_listed_pages(mem, roots.freed); !m) {
      return std::unexpected(DatabaseError(m.error()));
    }
  }
  if (call_callback(callback, 0.9)) return std::unexpected(DatabaseError::RepairAborted{});
  if (roots.system) {
    if (auto r = repair_mark_reachable(mem, *roots.system); !r) {
      return std::unexpected(DatabaseError(r.error()));
    }
  }
  for (std::string_view name : {DATA_PAGES_UNREACHABLE_TABLE, SYSTEM_PAGES_UNREACHABLE_TABLE}) {
    if (auto r = repair_mark_page_list_pages(mem, name); !r) {
      return std::unexpected(DatabaseError(r.error()));
    }
  }
  if (auto r = mem->end_repair(); !r) return std::unexpected(DatabaseError(r.error()));
  mem->storage().clear_read_cache();
  return roots;
}

}  // namespace

// ---- Open
// ----------------------------------------------------------------------------------------

std::expected<Database, DatabaseError> Database::open(std::unique_ptr<Backend> backend,
                                                      bool create_if_empty,
                                                      DatabaseOptions options) {
  const std::uint64_t page_size = options.page_size;
  engine_assert(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE,
                "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  const std::uint64_t region_size =
      std::min(options.region_size.value_or(std::uint64_t{1} << 32), page_size << 20);
  engine_assert(std::has_single_bit(region_size),
                "assertion failed: region_size.is_power_of_two()");

  auto storage = std::make_unique<CachedFile>(std::move(backend), page_size,
                                              options.read_cache_limit, options.write_buffer_limit);
  auto len = storage->raw_file_len();
  if (!len) return std::unexpected(DatabaseError(len.error()));

  if (*len < MAGICNUMBER.size()) {
    if (*len != 0 || !create_if_empty) return std::unexpected(DatabaseError(invalid_data()));
    // Create: the magic goes in last, so an interrupted creation leaves a refused file.
    const std::size_t index_len = region_free_index_byte_len(1000);
    const std::uint64_t desired = (index_len + page_size - 1) / page_size * page_size +
                                  std::max<std::uint64_t>(0x100000, 10 * page_size);
    const std::uint64_t max_data_pages = region_size / page_size;
    engine_assert(max_data_pages <= UINT32_MAX && page_size <= UINT32_MAX,
                  "region geometry does not fit in u32");
    FileLayout layout = FileLayout::calculate(desired, static_cast<std::uint32_t>(max_data_pages),
                                              static_cast<std::uint32_t>(page_size));
    auto now = storage->raw_file_len();
    if (!now) return std::unexpected(DatabaseError(now.error()));
    if (layout.len() > *now) {
      if (auto r = storage->set_len(layout.len()); !r)
        return std::unexpected(DatabaseError(r.error()));
    }
    RegionAllocators allocators = RegionAllocators::create(layout);
    const std::uint64_t index_pages =
        (allocators.free_index.byte_len() + page_size - 1) / page_size;
    const std::uint8_t order =
        index_pages <= 1 ? 0 : static_cast<std::uint8_t>(std::bit_width(index_pages - 1));
    auto index = allocators.allocators[0].alloc(order);
    engine_assert(index.has_value(), "no room for the region free index in a new file");
    PageNumber tracker{0, *index, order};
    FileHeader header = FileHeader::create(
        layout, tracker, options.create_version3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2);
    auto write_header = [&](bool with_magic) -> std::expected<void, StorageError> {
      auto page = storage->write(0, DB_HEADER_SIZE, true);
      if (!page) return std::unexpected(page.error());
      auto bytes = header.to_bytes(with_magic);
      std::copy(bytes.begin(), bytes.end(), page->memory_mut().begin());
      return {};
    };
    if (auto r = write_header(false); !r) return std::unexpected(DatabaseError(r.error()));
    if (auto r = allocators.write_to_pages(tracker, layout, *storage); !r) {
      return std::unexpected(DatabaseError(r.error()));
    }
    if (auto r = storage->flush(false); !r) return std::unexpected(DatabaseError(r.error()));
    if (auto r = write_header(true); !r) return std::unexpected(DatabaseError(r.error()));
    if (auto r = storage->flush(false); !r) return std::unexpected(DatabaseError(r.error()));
  } else {
    auto magic = storage->read_uncached(0, MAGICNUMBER.size());
    if (!magic) return std::unexpected(DatabaseError(magic.error()));
    if (!std::equal(magic->begin(), magic->end(), MAGICNUMBER.begin())) {
      return std::unexpected(DatabaseError(invalid_data()));
    }
  }

  auto header_bytes = storage->read_uncached(0, DB_HEADER_SIZE);
  if (!header_bytes) return std::unexpected(DatabaseError(header_bytes.error()));
  auto parsed = FileHeader::from_bytes(
      std::span<const std::uint8_t, DB_HEADER_SIZE>(header_bytes->data(), DB_HEADER_SIZE));
  if (!parsed) return std::unexpected(parsed.error());
  FileHeader header = parsed->header;
  if (header.page_size != page_size) {
    return std::unexpected(DatabaseError(StorageError::corrupted(
        fmt::format("File page size {} does not match the requested page size {}", header.page_size,
                    page_size))));
  }
  auto file_len = storage->raw_file_len();
  if (!file_len) return std::unexpected(DatabaseError(file_len.error()));
  // Memory and file may disagree when the file was left in use, when its length is not the one
  // its header names (a crash can keep a header write and lose the growth it describes), or
  // when the primary slot's checksum does not match: every such file is repaired before use,
  // and a damaged primary slot is never taken as valid.
  const bool needs_recovery = header.recovery_required || *file_len != header.layout().len() ||
                              parsed->repair_info.primary_corrupted;
  bool other_slot_corrupted = parsed->repair_info.secondary_corrupted;
  if (needs_recovery) {
    auto layout = FileLayout::recalculate(*file_len, header.region_header_pages,
                                          header.region_max_data_pages, header.page_size);
    if (!layout) return std::unexpected(DatabaseError(layout.error()));
    header.set_layout(*layout);
    auto picked = header.pick_slot(parsed->repair_info);
    if (!picked) return std::unexpected(DatabaseError(picked.error()));
    other_slot_corrupted =
        *picked ? parsed->repair_info.secondary_corrupted : parsed->repair_info.primary_corrupted;
    header.recovery_required = true;
    {
      auto page = storage->write(0, DB_HEADER_SIZE, true);
      if (!page) return std::unexpected(DatabaseError(page.error()));
      auto bytes = header.to_bytes(true);
      std::copy(bytes.begin(), bytes.end(), page->memory_mut().begin());
    }
    if (auto r = storage->flush(false); !r) return std::unexpected(DatabaseError(r.error()));
  }
  if (*file_len != header.layout().len()) {
    return std::unexpected(DatabaseError(
        StorageError::corrupted(fmt::format("File length {} does not match its layout of {} bytes",
                                            *file_len, header.layout().len()))));
  }
  const std::uint8_t version = header.primary().version;
  auto allocators = build_region_allocators(header, *storage, version);
  if (!allocators) return std::unexpected(DatabaseError(allocators.error()));

  SharedPageManager mem =
      PageManager::create(std::move(storage), header, std::move(*allocators), needs_recovery);

  if (header.recovery_required || mem->file_format() == FILE_FORMAT_VERSION3) {
    auto valid = has_valid_allocator_state(mem);
    if (!valid) return std::unexpected(DatabaseError(valid.error()));
    if (*valid) {
      if (auto r = restore_allocators(mem, **valid); !r) {
        return std::unexpected(DatabaseError(r.error()));
      }
      if (mem->file_format() != FILE_FORMAT_VERSION3) {
        if (auto r = mem->reserve_region_index_page(); !r) {
          return std::unexpected(DatabaseError(r.error()));
        }
      }
      {
        auto locked = mem->lock_state();
        locked.state.header.recovery_required = false;
      }
      mem->set_needs_recovery(false);
    } else {
      if (call_callback(options.repair_callback, 0.0)) {
        return std::unexpected(DatabaseError::RepairAborted{});
      }
      auto roots = repair(mem, options.repair_callback, other_slot_corrupted);
      if (!roots) return std::unexpected(roots.error());
      auto last = mem->get_last_committed_transaction_id();
      if (!last) return std::unexpected(DatabaseError(last.error()));
      if (auto r = mem->commit(roots->user, roots->system, roots->freed, *last + 1, false, true);
          !r) {
        return std::unexpected(DatabaseError(r.error()));
      }
    }
  }
  if (auto r = mem->mark_recovery_required(); !r) return std::unexpected(DatabaseError(r.error()));

  auto last = mem->get_last_committed_transaction_id();
  if (!last) return std::unexpected(DatabaseError(last.error()));
  auto inner = std::make_shared<Inner>();
  inner->mem = mem;
  inner->registry = std::make_shared<TransactionRegistry>(*last);
  Database db(inner);

  auto tx = begin_write_on(*inner);
  if (!tx) return std::unexpected(DatabaseError(std::move(tx.error()).into_storage_error()));
  if (auto r = restore_savepoints(tx->state()); !r)
    return std::unexpected(DatabaseError(r.error()));
  if (auto r = verify_page_list_version(tx->state()); !r) {
    return std::unexpected(DatabaseError(r.error()));
  }
  if (auto r = std::move(*tx).abort(); !r) return std::unexpected(DatabaseError(r.error()));
  return db;
}

// ---- Close
// ---------------------------------------------------------------------------------------

Database::Inner::~Inner() {
  if (!mem || std::uncaught_exceptions() > 0) return;
  auto valid = has_valid_allocator_state(mem);
  if (!valid || *valid) return;
  // A write transaction still alive on this very thread would never end while we wait for it:
  // skip the final commit, and the next open repairs the file.
  if (shared->writer_thread.load() == std::this_thread::get_id()) return;
  auto tx = begin_write_on(*this);
  if (!tx) return;
  WriteTransactionState& st = tx->state();
  st.quick_repair = true;
  st.completed = true;
  (void)commit_inner(st);
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() const {
  return begin_write_on(*inner_);
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() const {
  auto id = inner_->registry->register_read_transaction(*inner_->mem);
  if (!id) return std::unexpected(TransactionError(id.error()));
  auto guard = TransactionGuard::new_read(inner_->registry, *id);
  auto catalog = CatalogView::open(inner_->mem->get_data_root(), true, guard, inner_->mem);
  if (!catalog) return std::unexpected(TransactionError(catalog.error()));
  return ReadTransaction(std::move(guard), inner_->mem, std::move(*catalog));
}

const SharedPageManager& Database::page_manager() const {
  return inner_->mem;
}

const std::shared_ptr<TransactionRegistry>& Database::registry() const {
  return inner_->registry;
}

}  // namespace zorv
