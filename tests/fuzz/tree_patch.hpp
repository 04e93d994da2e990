#pragma once

// Structure-aware damage for the damaged-file checks: one child pointer of a branch page of a
// program table is set to the branch itself, to its parent branch or to the table's root, and
// every checksum on the way up (the parent branches, the table's root in its catalogue entry,
// the catalogue pages and the commit slot) is recomputed, so that the damage passes every
// checksum and only the shape of the tree is wrong. Random bytes almost never make such a
// cycle: a damaged child number points to a page far away, or fails its checksum.
//
//   auto slots = branch_child_slots(image);       // every (branch, child) of the live tables
//   point_child_at(image, slots[i], ChildTarget::Root);
//
// The walk only reads through checked offsets and stops at a depth limit, so it can run over an
// image that other patches already damaged; what it cannot follow it leaves out.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/tree_store/btree_base.hpp"
#include "engine/tree_store/page_store/header.hpp"
#include "engine/tree_store/page_store/layout.hpp"
#include "engine/tree_store/page_store/xxh3.hpp"
#include "engine/tree_store/table_tree_base.hpp"

namespace zorv::fuzz {

enum class ChildTarget : std::uint8_t { Self, Parent, Root };

// One step of the way down: a branch page and the child taken in it, or, for the last step in
// the catalogue, the leaf and the entry that holds the table's definition.
struct PathStep {
  PageNumber page;
  std::size_t index = 0;
};

// A child entry of a branch page of one table, with the way to it from the commit slot.
struct BranchChildSlot {
  std::vector<PathStep> catalog_path;  // catalogue branches, then the catalogue leaf
  std::vector<PathStep> table_path;    // the table's branches above `branch`
  PageNumber branch;
  std::size_t child = 0;
  Width key_width;
  Width value_width;
};

namespace tree_patch_detail {

inline constexpr std::size_t MAX_WALK_DEPTH = 12;

struct File {
  std::vector<std::uint8_t>& image;
  FileHeader header;
  bool with_magic = true;

  std::optional<MutBytes> page(PageNumber p) const {
    if (p.page_order > MAX_PAGE_ORDER) return std::nullopt;
    const std::uint64_t offset =
        page_offset(p, header.page_size, header.region_header_pages, header.region_max_data_pages);
    const std::uint64_t length = page_length(p, header.page_size);
    if (offset > image.size() || length > image.size() - offset) return std::nullopt;
    return MutBytes(image.data() + offset, length);
  }
};

inline std::optional<File> open_file(std::vector<std::uint8_t>& image) {
  if (image.size() < DB_HEADER_SIZE) return std::nullopt;
  auto parsed = FileHeader::from_bytes(
      std::span<const std::uint8_t, DB_HEADER_SIZE>(image.data(), DB_HEADER_SIZE));
  if (!parsed || parsed->header.page_size < DB_HEADER_SIZE) return std::nullopt;
  return File{image, parsed->header, !parsed->repair_info.invalid_magic_number};
}

// The checksum the parent of this page stores for it.
inline std::optional<u128> page_checksum(Bytes bytes, Width kw, Width vw) {
  if (bytes.size() < 4) return std::nullopt;
  std::optional<std::size_t> total;
  if (bytes[0] == LEAF) total = LeafPageReader(bytes, kw, vw).total_length();
  if (bytes[0] == BRANCH) total = BranchPageReader(bytes, kw).total_length();
  if (!total || *total > bytes.size()) return std::nullopt;
  return xxh3_128(bytes.first(*total));
}

// Every branch child of the tree at `root`; `above` holds the branches over `page`.
inline void collect_tree(const File& file, PageNumber page, Width kw, Width vw,
                         const std::vector<PathStep>& catalog_path, std::vector<PathStep>& above,
                         std::vector<BranchChildSlot>& out) {
  if (above.size() > MAX_WALK_DEPTH) return;
  for (const auto& step : above)
    if (step.page == page) return;  // already a cycle: nothing below is sound
  auto bytes = file.page(page);
  if (!bytes || bytes->size() < 4 || (*bytes)[0] != BRANCH) return;
  const BranchPageReader reader(*bytes, kw);
  if (!reader.well_formed()) return;
  for (std::size_t c = 0; c <= reader.num_keys(); ++c) {
    auto child = reader.child_page(c);
    if (!child) return;
    out.push_back(BranchChildSlot{catalog_path, above, page, c, kw, vw});
    above.push_back({page, c});
    collect_tree(file, *child, kw, vw, catalog_path, above, out);
    above.pop_back();
  }
}

// Every table named in the catalogue tree below `page`.
inline void collect_catalog(const File& file, PageNumber page, std::vector<PathStep>& path,
                            std::vector<BranchChildSlot>& out) {
  if (path.size() > MAX_WALK_DEPTH) return;
  auto bytes = file.page(page);
  if (!bytes || bytes->size() < 4) return;
  if ((*bytes)[0] == BRANCH) {
    const BranchPageReader reader(*bytes, std::nullopt);
    if (!reader.well_formed()) return;
    for (std::size_t c = 0; c <= reader.num_keys(); ++c) {
      auto child = reader.child_page(c);
      if (!child) return;
      path.push_back({page, c});
      collect_catalog(file, *child, path, out);
      path.pop_back();
    }
    return;
  }
  if ((*bytes)[0] != LEAF) return;
  const LeafPageReader reader(*bytes, std::nullopt, std::nullopt);
  if (!reader.well_formed()) return;
  for (std::size_t i = 0; i < reader.num_pairs(); ++i) {
    auto entry = reader.entry(i);
    if (!entry) return;
    auto def = StoredTableDefinition::from_bytes(entry->second);
    if (!def || !def->table_root) continue;
    path.push_back({page, i});
    std::vector<PathStep> above;
    collect_tree(file, def->table_root->root, def->fixed_key_width, def->fixed_value_width, path,
                 above, out);
    path.pop_back();
  }
}

// Stores `checksum` for the child taken at `step` in that branch page.
inline bool set_child_checksum(const File& file, const PathStep& step, Width kw, u128 checksum) {
  auto bytes = file.page(step.page);
  if (!bytes) return false;
  const BranchPageReader reader(*bytes, kw);
  auto child = reader.child_page(step.index);
  if (!reader.well_formed() || !child) return false;
  BranchPageEditor(*bytes).set_child(step.index, *child, checksum);
  return true;
}

}  // namespace tree_patch_detail

// Every child entry of every branch page of the program's tables, in tree order.
inline std::vector<BranchChildSlot> branch_child_slots(std::vector<std::uint8_t>& image) {
  using namespace tree_patch_detail;
  std::vector<BranchChildSlot> out;
  auto file = open_file(image);
  if (!file || !file->header.primary().user_root) return out;
  std::vector<PathStep> path;
  collect_catalog(*file, file->header.primary().user_root->root, path, out);
  return out;
}

// Points the slot's child at the target page and recomputes the checksums up to the commit slot.
// False (and the image possibly half patched) when the way up cannot be followed.
inline bool point_child_at(std::vector<std::uint8_t>& image, const BranchChildSlot& slot,
                           ChildTarget target) {
  using namespace tree_patch_detail;
  auto file = open_file(image);
  if (!file || !file->header.primary().user_root || slot.catalog_path.empty()) return false;
  const PageNumber root = slot.table_path.empty() ? slot.branch : slot.table_path.front().page;
  PageNumber to = slot.branch;
  if (target == ChildTarget::Parent && !slot.table_path.empty()) to = slot.table_path.back().page;
  if (target == ChildTarget::Root) to = root;

  auto branch = file->page(slot.branch);
  if (!branch) return false;
  const BranchPageReader reader(*branch, slot.key_width);
  auto old_checksum = reader.child_checksum(slot.child);
  if (!reader.well_formed() || !old_checksum) return false;
  // The entry keeps the checksum of the page it named: only the pointer is wrong.
  BranchPageEditor(*branch).set_child(slot.child, to, *old_checksum);

  // Up the table: each parent stores the new checksum of the page below it.
  PageNumber below = slot.branch;
  for (auto step = slot.table_path.rbegin(); step != slot.table_path.rend(); ++step) {
    auto bytes = file->page(below);
    auto sum = bytes ? page_checksum(*bytes, slot.key_width, slot.value_width) : std::nullopt;
    if (!sum || !set_child_checksum(*file, *step, slot.key_width, *sum)) return false;
    below = step->page;
  }

  // The table's root checksum lives in its definition, in the catalogue leaf.
  auto root_bytes = file->page(root);
  auto root_sum =
      root_bytes ? page_checksum(*root_bytes, slot.key_width, slot.value_width) : std::nullopt;
  const PathStep& entry = slot.catalog_path.back();
  auto leaf = file->page(entry.page);
  if (!root_sum || !leaf) return false;
  const LeafPageReader leaf_reader(*leaf, std::nullopt, std::nullopt);
  auto start = leaf_reader.value_start(entry.index);
  auto end = leaf_reader.value_end(entry.index);
  if (!leaf_reader.well_formed() || !start || !end || *start > *end || *end > leaf->size())
    return false;
  auto def = StoredTableDefinition::from_bytes(Bytes(leaf->subspan(*start, *end - *start)));
  if (!def || !def->table_root) return false;
  def->table_root->checksum = *root_sum;
  const std::vector<std::uint8_t> def_bytes = def->to_bytes();
  if (def_bytes.size() != *end - *start) return false;
  std::copy(def_bytes.begin(), def_bytes.end(),
            leaf->begin() + static_cast<std::ptrdiff_t>(*start));

  // Up the catalogue, then into the commit slot.
  below = entry.page;
  for (std::size_t i = slot.catalog_path.size() - 1; i-- > 0;) {
    auto bytes = file->page(below);
    auto sum = bytes ? page_checksum(*bytes, std::nullopt, std::nullopt) : std::nullopt;
    if (!sum || !set_child_checksum(*file, slot.catalog_path[i], std::nullopt, *sum)) return false;
    below = slot.catalog_path[i].page;
  }
  auto top = file->page(below);
  auto top_sum = top ? page_checksum(*top, std::nullopt, std::nullopt) : std::nullopt;
  if (!top_sum) return false;
  FileHeader header = file->header;
  header.primary().user_root->checksum = *top_sum;
  const auto header_bytes = header.to_bytes(file->with_magic);
  std::copy(header_bytes.begin(), header_bytes.end(), image.begin());
  return true;
}

}  // namespace zorv::fuzz
