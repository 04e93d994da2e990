#include "engine/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/transactions/allocator_state.hpp"
#include "engine/transactions/page_list.hpp"
#include "engine/transactions/savepoints.hpp"
#include "engine/transactions/system_tables.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/region.hpp"
#include "engine/tree_store/tree_walk.hpp"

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

bool refuses_writes(const Database::Inner& db) {
  return db.mem->storage().io_failed() || db.mem->needs_recovery();
}

std::expected<WriteTransaction, TransactionError> begin_write_on(Database::Inner& db) {
  if (refuses_writes(db)) return std::unexpected(TransactionError(StorageError::previous_io()));
  const TransactionId id = db.registry->start_write_transaction();
  // The writer this one waited for may have failed its commit meanwhile.
  if (refuses_writes(db)) {
    db.registry->end_write_transaction(id);
    return std::unexpected(TransactionError(StorageError::previous_io()));
  }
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
//
// The repair reads every page that the kept commit reaches once, straight from the file: one
// tree level at a time, in file order, in large reads that each cover a run of nearby pages.
// Each page is checked against the checksum its parent stores while it sits in that buffer;
// the read cache is not filled with pages that are never read again. The pages met are kept in
// the order of the depth-first marking walks and marked allocated afterwards, without reading
// them again.

// One read covers at most this many bytes, and skips at most this many bytes between pages.
constexpr std::uint64_t SCAN_BLOCK_BYTES = 1 << 20;
constexpr std::uint64_t SCAN_MAX_GAP = 64 << 10;

// A page of a scanned tree; the children of a branch are consecutive nodes.
struct ScanNode {
  PageNumber page;
  std::uint32_t child_count = 0;
  std::size_t first_child = 0;
};

// nodes[0] is the root.
struct ScannedTree {
  std::vector<ScanNode> nodes;
  std::unordered_map<std::size_t, std::vector<std::uint8_t>> leaves;  // by node, when kept
};

// Depth-first, a page before its children, children left to right: the order of the walks.
template <class F>
void preorder(const ScannedTree& tree, std::size_t node, F&& visit) {
  visit(node);
  const ScanNode& n = tree.nodes[node];
  for (std::size_t c = n.first_child; c < n.first_child + n.child_count; ++c) {
    preorder(tree, c, visit);
  }
}

// Reads and checks trees as `verify_tree_checksum` does (any damage answers false, only I/O
// failures are errors), from large reads of the file into one reused buffer.
class TreeScanner {
 public:
  explicit TreeScanner(PageManager& mem) : file_(mem.storage()) {
    // The file holds every page as the cache would give it: open wrote nothing since its flush.
    engine_assert(file_.write_buffer_bytes() == 0, "pending page writes before the repair");
    auto locked = mem.lock_state();
    const FileHeader& header = locked.state.header;
    const FileLayout layout = header.layout();
    page_size_ = header.page_size;
    region_max_data_pages_ = header.region_max_data_pages;
    regions_ = layout.num_regions();
    last_region_pages_ = regions_ == 0 ? 0 : layout.region_layout(regions_ - 1).num_pages;
    region_bytes_ = std::uint64_t{page_size_} *
                    (std::uint64_t{header.region_max_data_pages} + header.region_header_pages);
    region_header_bytes_ = std::uint64_t{page_size_} * header.region_header_pages;
  }

  // `keep_leaves`: keep the bytes of every leaf, for callers that read its entries.
  std::expected<bool, StorageError> scan(PageNumber root, u128 checksum, Width key_width,
                                         Width value_width, bool keep_leaves, ScannedTree& tree) {
    tree = ScannedTree{};
    tree.nodes.push_back(ScanNode{root});
    // The expected checksums of the current level's nodes, and of the next level's.
    std::vector<u128> sums{checksum};
    std::vector<u128> next_sums;
    std::size_t begin = 0;
    for (std::size_t depth = 0; begin < tree.nodes.size(); ++depth) {
      const std::size_t end = tree.nodes.size();
      if (depth > MAX_TREE_DEPTH) return false;
      level_.clear();
      level_.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        auto where = locate(tree.nodes[i].page);
        if (!where) return false;
        level_.push_back({where->first, where->second, i});
      }
      std::sort(level_.begin(), level_.end(),
                [](const Want& a, const Want& b) { return a.offset < b.offset; });
      next_sums.clear();
      for (std::size_t w = 0; w < level_.size(); ++w) {
        const Want& want = level_[w];
        if (want.offset < block_start_ || want.offset + want.len > block_end_) {
          if (auto r = fill(w); !r) return std::unexpected(r.error());
        }
        Bytes bytes(buffer_.get() + (want.offset - block_start_), want.len);
        if (!check(tree, want.node, sums[want.node - begin], bytes, key_width, value_width,
                   keep_leaves, next_sums)) {
          return false;
        }
      }
      sums.swap(next_sums);
      begin = end;
    }
    return true;
  }

 private:
  // A page of the level being read; small, as whole levels are sorted.
  struct Want {
    std::uint64_t offset;
    std::uint64_t len;
    std::size_t node;
  };

  // Offset and length of the page, or nothing when it lies outside the layout (as the page
  // manager's fetch refuses it).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> locate(PageNumber page) const {
    if (page.page_order > MAX_PAGE_ORDER || page.region >= regions_) return std::nullopt;
    const std::uint64_t region_pages =
        page.region + 1 == regions_ ? last_region_pages_ : region_max_data_pages_;
    if (((std::uint64_t{page.page_index} + 1) << page.page_order) > region_pages) {
      return std::nullopt;
    }
    return std::pair{page_offset_precomputed(page, page_size_, region_bytes_, region_header_bytes_),
                     page_length(page, page_size_)};
  }

  // One read for the page level_[w] and the following ones that lie close enough.
  std::expected<void, StorageError> fill(std::size_t w) {
    const std::uint64_t start = level_[w].offset;
    std::uint64_t end = start + level_[w].len;
    for (std::size_t next = w + 1; next < level_.size(); ++next) {
      const Want& n = level_[next];
      const std::uint64_t n_end = std::max(end, n.offset + n.len);
      if (n.offset > end + SCAN_MAX_GAP || n_end - start > SCAN_BLOCK_BYTES) break;
      end = n_end;
    }
    const std::uint64_t len = end - start;
    if (len > capacity_) {
      buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(len);
      capacity_ = len;
    }
    block_start_ = block_end_ = 0;
    auto r = file_.read_uncached_into(start, std::span<std::uint8_t>(buffer_.get(), len));
    if (!r) return r;
    block_start_ = start;
    block_end_ = end;
    return {};
  }

  // The checks of one page; a branch's children become nodes of the next level.
  static bool check(ScannedTree& tree, std::size_t node, u128 expected, Bytes bytes,
                    Width key_width, Width value_width, bool keep_leaves,
                    std::vector<u128>& next_sums) {
    if (bytes.size() < 4) return false;
    if (bytes[0] == LEAF) {
      LeafPageReader reader(bytes, key_width, value_width);
      auto total = reader.total_length();
      if (reader.num_pairs() == 0 || !total || *total > bytes.size()) return false;
      if (xxh3_128(bytes.first(*total)) != expected) return false;
      if (keep_leaves) tree.leaves[node].assign(bytes.begin(), bytes.end());
      return true;
    }
    if (bytes[0] != BRANCH) return false;
    BranchPageReader reader(bytes, key_width);
    auto total = reader.total_length();
    if (reader.num_keys() == 0 || !total || *total > bytes.size()) return false;
    if (xxh3_128(bytes.first(*total)) != expected) return false;
    const std::size_t first = tree.nodes.size();
    for (std::size_t i = 0; i <= reader.num_keys(); ++i) {
      auto child = reader.child_page(i);
      auto sum = reader.child_checksum(i);
      if (!child || !sum) return false;
      tree.nodes.push_back(ScanNode{*child});
      next_sums.push_back(*sum);
    }
    tree.nodes[node].first_child = first;
    tree.nodes[node].child_count = static_cast<std::uint32_t>(tree.nodes.size() - first);
    return true;
  }

  CachedFile& file_;
  std::uint32_t page_size_ = 0;
  std::uint32_t region_max_data_pages_ = 0;
  std::uint32_t regions_ = 0;
  std::uint32_t last_region_pages_ = 0;
  std::uint64_t region_bytes_ = 0;
  std::uint64_t region_header_bytes_ = 0;
  std::vector<Want> level_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t capacity_ = 0;
  std::uint64_t block_start_ = 0;
  std::uint64_t block_end_ = 0;
};

// The pages to mark allocated, in the order of the marking walks, and the damage that ends the
// marking after them (nothing is added once it is set).
struct MarkPlan {
  std::vector<PageNumber> pages;
  std::optional<StorageError> error;

  void add(PageNumber page) {
    if (!error) pages.push_back(page);
  }
  void add(const ScannedTree& tree) {
    preorder(tree, 0, [&](std::size_t node) { add(tree.nodes[node].page); });
  }
  void fail(StorageError e) {
    if (!error) error = std::move(e);
  }
};

std::expected<void, StorageError> mark(PageManager& mem, PageNumber page) {
  return mem.mark_page_allocated(page);
}

std::expected<void, StorageError> mark_planned(PageManager& mem, const MarkPlan& plan) {
  for (PageNumber page : plan.pages) {
    if (auto r = mark(mem, page); !r) return r;
  }
  if (plan.error) return std::unexpected(*plan.error);
  return {};
}

StorageError bad_pair(PageNumber page, std::size_t i) {
  return StorageError::corrupted(
      fmt::format("Leaf page {} corrupted. Bad offsets of pair {}", page, i));
}

// A multimap table's leaves, once its tree is intact: the sub-trees its values name, in pair
// order, and the marking walk's plan, which stops at a value that is neither inline nor a
// sub-tree.
std::expected<std::vector<TreeRoot>, StorageError> plan_multimap(const ScannedTree& tree,
                                                                 Width key_width, Width value_width,
                                                                 MarkPlan& plan) {
  std::vector<TreeRoot> subtrees;
  std::optional<StorageError> failure;
  preorder(tree, 0, [&](std::size_t node) {
    const PageNumber page = tree.nodes[node].page;
    plan.add(page);
    auto leaf = tree.leaves.find(node);
    if (failure || leaf == tree.leaves.end()) return;
    LeafPageReader reader(leaf->second, key_width, value_width);
    for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
      auto entry = reader.entry(i);
      if (!entry) {
        failure = bad_pair(page, i);
        return;
      }
      Bytes value = entry->second;
      if (value.empty()) {
        plan.fail(StorageError::corrupted("Empty multimap value"));
      } else if (value[0] != SUBTREE_TAG_INLINE) {
        if (auto sub = subtree_header_from_bytes(value); !sub) plan.fail(sub.error());
      }
      if (!value.empty() && value[0] == SUBTREE_TAG_SUBTREE) {
        auto sub = subtree_header_from_bytes(value);
        if (!sub) {
          failure = sub.error();
          return;
        }
        subtrees.push_back(*sub);
      }
    }
  });
  if (failure) return std::unexpected(*failure);
  return subtrees;
}

// Checks a catalogue tree and every table tree it lists (false on a checksum mismatch), and
// plans the marking of their pages: the catalogue, then each table, a multimap table with its
// sub-trees.
std::expected<bool, StorageError> scan_catalog(TreeScanner& scanner, std::optional<TreeRoot> root,
                                               MarkPlan& plan) {
  if (!root) return true;
  ScannedTree catalog;
  auto ok = scanner.scan(root->root, root->checksum, StrType::fixed_width,
                         StoredDefinitionBytesType::fixed_width, true, catalog);
  if (!ok || !*ok) return ok;
  plan.add(catalog);
  std::vector<StoredTableDefinition> tables;
  std::optional<StorageError> failure;
  preorder(catalog, 0, [&](std::size_t node) {
    auto leaf = catalog.leaves.find(node);
    if (failure || leaf == catalog.leaves.end()) return;
    LeafPageReader reader(leaf->second, StrType::fixed_width,
                          StoredDefinitionBytesType::fixed_width);
    for (std::size_t i = 0; i < reader.num_pairs() && !failure; ++i) {
      auto entry = reader.entry(i);
      if (!entry) {
        failure = bad_pair(catalog.nodes[node].page, i);
        return;
      }
      auto def = StoredTableDefinition::from_bytes(entry->second);
      if (!def) {
        failure = def.error();
        return;
      }
      tables.push_back(std::move(*def));
    }
  });
  if (failure) return std::unexpected(*failure);

  for (const auto& def : tables) {
    if (!def.table_root) continue;
    const bool multimap = def.kind == TableKind::Multimap;
    ScannedTree tree;
    auto tree_ok = scanner.scan(def.table_root->root, def.table_root->checksum, def.fixed_key_width,
                                def.fixed_value_width, multimap, tree);
    if (!tree_ok || !*tree_ok) return tree_ok;
    if (!multimap) {
      plan.add(tree);
      continue;
    }
    auto subtrees = plan_multimap(tree, def.fixed_key_width, def.fixed_value_width, plan);
    if (!subtrees) return std::unexpected(subtrees.error());
    // Sub-trees of a multimap value hold the values as keys and nothing as values.
    for (const TreeRoot& sub : *subtrees) {
      ScannedTree subtree;
      auto sub_ok = scanner.scan(sub.root, sub.checksum, def.fixed_value_width, std::size_t{0},
                                 false, subtree);
      if (!sub_ok || !*sub_ok) return sub_ok;
      plan.add(subtree);
    }
  }
  return true;
}

struct RepairPlan {
  MarkPlan user, system, freed;
};

// Whether every tree of the latest commit is intact (a missing root counts as intact), with the
// plan for marking their pages.
std::expected<bool, StorageError> scan_roots(const SharedPageManager& mem, RepairPlan& plan) {
  plan = RepairPlan{};
  TreeScanner scanner(*mem);
  auto user = scan_catalog(scanner, mem->get_data_root(), plan.user);
  if (!user || !*user) return user;
  auto system = scan_catalog(scanner, mem->get_system_root(), plan.system);
  if (!system || !*system) return system;
  if (auto freed = mem->get_freed_root()) {
    ScannedTree tree;
    auto ok =
        scanner.scan(freed->root, freed->checksum, TransactionIdWithPaginationType::fixed_width,
                     PageListType::fixed_width, false, tree);
    if (!ok || !*ok) return ok;
    plan.freed.add(tree);
  }
  return true;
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
  RepairPlan plan;
  auto intact = scan_roots(mem, plan);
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
    auto again = scan_roots(mem, plan);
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
  // The pages were read and checked above; marking them needs no further read.
  if (auto r = mark_planned(*mem, plan.user); !r) return std::unexpected(DatabaseError(r.error()));
  if (roots.freed) {
    if (auto r = mark_planned(*mem, plan.freed); !r) {
      return std::unexpected(DatabaseError(r.error()));
    }
    if (auto m = mark_listed_pages(mem, roots.freed); !m) {
      return std::unexpected(DatabaseError(m.error()));
    }
  }
  if (call_callback(callback, 0.9)) return std::unexpected(DatabaseError::RepairAborted{});
  if (auto r = mark_planned(*mem, plan.system); !r) {
    return std::unexpected(DatabaseError(r.error()));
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

  auto storage =
      std::make_unique<CachedFile>(std::move(backend), page_size, options.read_cache_limit,
                                   options.write_buffer_limit, /*lend_read_budget=*/true);
  auto len = storage->raw_file_len();
  if (!len) return std::unexpected(DatabaseError(len.error()));

  if (*len < MAGICNUMBER.size()) {
    if (*len != 0 || !create_if_empty) return std::unexpected(DatabaseError(invalid_data()));
    // Create: the header without its magic is durable before anything else is written, and the
    // magic goes in last, once the allocators are on disk. A creation cut short at any point
    // leaves an empty file, one that starts with the header of a new file and no magic, or
    // (the first write's length kept without its bytes) a header's length of zeros: both are
    // refused here and recognised by the store. Never a longer file that starts with zeros.
    const std::size_t index_len = region_free_index_byte_len(1000);
    const std::uint64_t desired = (index_len + page_size - 1) / page_size * page_size +
                                  std::max<std::uint64_t>(0x100000, 10 * page_size);
    const std::uint64_t max_data_pages = region_size / page_size;
    engine_assert(max_data_pages <= UINT32_MAX && page_size <= UINT32_MAX,
                  "region geometry does not fit in u32");
    FileLayout layout = FileLayout::calculate(desired, static_cast<std::uint32_t>(max_data_pages),
                                              static_cast<std::uint32_t>(page_size));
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
    if (auto r = storage->flush(false); !r) return std::unexpected(DatabaseError(r.error()));
    auto now = storage->raw_file_len();
    if (!now) return std::unexpected(DatabaseError(now.error()));
    if (layout.len() > *now) {
      if (auto r = storage->set_len(layout.len()); !r)
        return std::unexpected(DatabaseError(r.error()));
    }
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
  // Every region's allocator is written back into its header pages: fewer pages than a full
  // region's allocator needs could never hold it.
  if (std::uint32_t needed =
          region_header_pages_for(header.page_size, header.region_max_data_pages);
      header.region_header_pages < needed) {
    return std::unexpected(DatabaseError(StorageError::corrupted(
        fmt::format("Invalid region header size in the file header: {} pages, a region needs {}",
                    header.region_header_pages, needed))));
  }
  auto file_len = storage->raw_file_len();
  if (!file_len) return std::unexpected(DatabaseError(file_len.error()));
  // Memory and file may disagree when the file was left in use, when its length is not the one
  // its header names (a crash can keep a header write and lose the growth it describes), or
  // when the primary slot's checksum does not match: every such file is repaired before use,
  // and a damaged primary slot is never taken as valid.
  const auto too_new = [&](const CommitSlot& slot) {
    return options.newest_synced_transaction &&
           slot.transaction_id > *options.newest_synced_transaction;
  };
  const bool needs_recovery = header.recovery_required || *file_len != header.layout().len() ||
                              parsed->repair_info.primary_corrupted || too_new(header.primary());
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
    if (too_new(header.primary()) || too_new(header.secondary())) {
      // The later commit's pages may be lost (a failed sync leaves them clean in the page cache,
      // never written): repair from the synced slot, and let no header name the other one.
      if (too_new(header.primary())) {
        if (other_slot_corrupted || too_new(header.secondary())) {
          return std::unexpected(DatabaseError(StorageError::corrupted(fmt::format(
              "No commit slot of transaction {} or earlier", *options.newest_synced_transaction))));
        }
        header.swap_primary_slot();
      }
      header.secondary() = header.primary();
      header.two_phase_commit = false;
      other_slot_corrupted = true;
    }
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

  // Whether the file is already marked in use on disk by the open's own commit.
  bool marked_in_use = false;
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
      // The commit of the repaired roots also marks the file in use: its headers carry the
      // flag, so no header ever says "closed cleanly" over the layout that the commit may shrink
      // (and cut off the file) while the region headers still describe the old one.
      {
        auto locked = mem->lock_state();
        locked.state.header.recovery_required = true;
      }
      if (auto r = mem->commit(roots->user, roots->system, roots->freed, *last + 1, false, true);
          !r) {
        return std::unexpected(DatabaseError(r.error()));
      }
      marked_in_use = true;
    }
  }
  if (!marked_in_use) {
    if (auto r = mem->mark_recovery_required(); !r) {
      return std::unexpected(DatabaseError(r.error()));
    }
  }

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

bool Database::refuses_writes() const {
  return zorv::refuses_writes(*inner_);
}

std::uint64_t Database::newest_synced_transaction() const {
  return inner_->mem->durable_transaction_id();
}

const SharedPageManager& Database::page_manager() const {
  return inner_->mem;
}

const std::shared_ptr<TransactionRegistry>& Database::registry() const {
  return inner_->registry;
}

}  // namespace zorv
