/*
 * Translates the 320-byte database header between memory and bytes, and chooses at open which of
 * its two commit slots to use. FileHeader::from_bytes decodes both slots and reports checksum
 * damage in a RepairInfo instead of failing, so that pick_slot can weigh it afterwards. Writing
 * goes through FileHeader::to_bytes and CommitSlot::to_bytes, which share the offset constants
 * below with the parsers. The header stores only region counts and sizes; layout() rebuilds a
 * FileLayout from them and set_layout() stores a changed one.
 */
#include "engine/tree_store/page_store/header.hpp"

#include <algorithm>
#include <cstring>

#include "engine/tree_store/page_store/xxh3.hpp"

namespace zorv {

namespace {

// Slot offsets.
constexpr std::size_t VERSION_OFFSET = 0;
// A presence byte per root tells a missing root from a stored one whose bytes are all zero. Each
// root takes 32 bytes, so the three start at 8, 40 and 72 and end at 104 without gaps.
constexpr std::size_t USER_ROOT_PRESENT = 1;
constexpr std::size_t SYSTEM_ROOT_PRESENT = 2;
constexpr std::size_t FREED_ROOT_PRESENT = 3;
constexpr std::size_t USER_ROOT_OFFSET = 8;
constexpr std::size_t SYSTEM_ROOT_OFFSET = 40;
constexpr std::size_t FREED_ROOT_OFFSET = 72;
constexpr std::size_t TRANSACTION_ID_OFFSET = 104;
constexpr std::size_t SLOT_CHECKSUM_OFFSET = 112;

// Header offsets.
constexpr std::size_t FLAGS_OFFSET = 9;
constexpr std::size_t PAGE_SIZE_OFFSET = 12;
constexpr std::size_t REGION_HEADER_PAGES_OFFSET = 16;
constexpr std::size_t REGION_MAX_DATA_PAGES_OFFSET = 20;
constexpr std::size_t FULL_REGION_COUNT_OFFSET = 24;
constexpr std::size_t TRAILING_REGION_DATA_PAGES_OFFSET = 28;
constexpr std::size_t REGION_TRACKER_OFFSET = 32;
// 64 + 128 = 192 and 192 + 128 = 320, so the slots lie back to back and end exactly at
// DB_HEADER_SIZE.
constexpr std::size_t SLOT_OFFSETS[2] = {64, 192};

constexpr std::uint8_t PRIMARY_BIT = 1;
constexpr std::uint8_t RECOVERY_REQUIRED_BIT = 2;
constexpr std::uint8_t TWO_PHASE_COMMIT_BIT = 4;

// A region larger than 2^20 pages cannot be made by any option.
constexpr std::uint32_t MAX_REGION_DATA_PAGES = 1u << 20;

u128 slot_checksum(const std::uint8_t* slot) {
  return xxh3_128(std::span(slot, SLOT_CHECKSUM_OFFSET));
}

}  // namespace

std::array<std::uint8_t, COMMIT_SLOT_SIZE> CommitSlot::to_bytes() const {
  engine_assert(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3,
                "assertion failed: self.version == FILE_FORMAT_VERSION2 || self.version == "
                "FILE_FORMAT_VERSION3");
  std::array<std::uint8_t, COMMIT_SLOT_SIZE> out{};
  out[VERSION_OFFSET] = version;
  // A missing root leaves its presence byte and its 32 bytes zero, so equal slots encode to equal
  // bytes.
  auto put = [&](const std::optional<TreeRoot>& root, std::size_t present, std::size_t offset) {
    if (!root) return;
    out[present] = 1;
    write_tree_root(*root, out.data() + offset);
  };
  put(user_root, USER_ROOT_PRESENT, USER_ROOT_OFFSET);
  put(system_root, SYSTEM_ROOT_PRESENT, SYSTEM_ROOT_OFFSET);
  put(freed_root, FREED_ROOT_PRESENT, FREED_ROOT_OFFSET);
  bytes::store_u64(out.data() + TRANSACTION_ID_OFFSET, transaction_id);
  // Must stay the last store: the hash reads the version, presence bytes, roots and transaction id
  // already in the buffer.
  bytes::store_u128(out.data() + SLOT_CHECKSUM_OFFSET, slot_checksum(out.data()));
  return out;
}

std::expected<ParsedCommitSlot, DatabaseError> commit_slot_from_bytes(
    std::span<const std::uint8_t, COMMIT_SLOT_SIZE> bytes) {
  std::uint8_t version = bytes[VERSION_OFFSET];
  if (version == 1) return std::unexpected(DatabaseError::UpgradeRequired{version});
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return std::unexpected(StorageError::corrupted(fmt::format(
        "Expected file format version <= {}, found {}", FILE_FORMAT_VERSION3, version)));
  }
  ParsedCommitSlot parsed;
  // A mismatch is only recorded and the fields are still decoded, so when corrupted is set the
  // slot's roots and transaction id may be meaningless.
  parsed.corrupted =
      slot_checksum(bytes.data()) != bytes::load_u128(bytes.data() + SLOT_CHECKSUM_OFFSET);
  CommitSlot& slot = parsed.slot;
  slot.version = version;
  auto get = [&](std::size_t present, std::size_t offset) -> std::optional<TreeRoot> {
    // Any nonzero presence byte counts as present, although to_bytes writes only 1.
    if (bytes[present] == 0) return std::nullopt;
    return tree_root_from_bytes(bytes.data() + offset);
  };
  slot.user_root = get(USER_ROOT_PRESENT, USER_ROOT_OFFSET);
  slot.system_root = get(SYSTEM_ROOT_PRESENT, SYSTEM_ROOT_OFFSET);
  slot.freed_root = get(FREED_ROOT_PRESENT, FREED_ROOT_OFFSET);
  slot.transaction_id = bytes::load_u64(bytes.data() + TRANSACTION_ID_OFFSET);
  return parsed;
}

FileHeader FileHeader::create(const FileLayout& layout, PageNumber region_tracker,
                              std::uint8_t version) {
  FileHeader h;
  h.primary_slot = 0;
  h.recovery_required = false;
  // With this set, pick_slot accepts only the primary slot, here slot 0.
  h.two_phase_commit = true;
  h.page_size = layout.page_size();
  h.region_header_pages = layout.full_region_layout.header_pages;
  h.region_max_data_pages = layout.full_region_layout.num_pages;
  h.full_region_count = layout.num_full_regions;
  h.trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  h.region_tracker = region_tracker;
  for (CommitSlot& slot : h.slots) {
    slot = CommitSlot{};
    slot.version = version;
  }
  return h;
}

std::expected<ParsedFileHeader, DatabaseError> FileHeader::from_bytes(
    std::span<const std::uint8_t, DB_HEADER_SIZE> bytes) {
  ParsedFileHeader parsed;
  FileHeader& h = parsed.header;
  parsed.repair_info.invalid_magic_number =
      !std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin());
  std::uint8_t flags = bytes[FLAGS_OFFSET];
  // For example, flags 5 (1 + 4) means slot 1 is primary, no recovery is required and the last
  // commit was two-phase. Other bits are ignored here and come back as zero from to_bytes.
  h.primary_slot = (flags & PRIMARY_BIT) ? 1 : 0;
  h.recovery_required = flags & RECOVERY_REQUIRED_BIT;
  h.two_phase_commit = flags & TWO_PHASE_COMMIT_BIT;
  h.page_size = bytes::load_u32(bytes.data() + PAGE_SIZE_OFFSET);
  h.region_header_pages = bytes::load_u32(bytes.data() + REGION_HEADER_PAGES_OFFSET);
  h.region_max_data_pages = bytes::load_u32(bytes.data() + REGION_MAX_DATA_PAGES_OFFSET);
  h.full_region_count = bytes::load_u32(bytes.data() + FULL_REGION_COUNT_OFFSET);
  h.trailing_region_data_pages = bytes::load_u32(bytes.data() + TRAILING_REGION_DATA_PAGES_OFFSET);
  h.region_tracker = page_number_from_u64(bytes::load_u64(bytes.data() + REGION_TRACKER_OFFSET));

  bool corrupted[2];
  for (std::size_t i = 0; i < 2; ++i) {
    auto slot = commit_slot_from_bytes(std::span<const std::uint8_t, COMMIT_SLOT_SIZE>(
        bytes.data() + SLOT_OFFSETS[i], COMMIT_SLOT_SIZE));
    // A version error in either slot ends the whole parse, even if the other slot is intact.
    if (!slot) return std::unexpected(std::move(slot.error()));
    h.slots[i] = slot->slot;
    corrupted[i] = slot->corrupted;
  }
  // The results are gathered by position and reported by role: with primary_slot 1, slot 1's
  // result becomes primary_corrupted. A later swap_primary_slot does not update them, so they
  // describe the roles as they were read.
  parsed.repair_info.primary_corrupted = corrupted[h.primary_slot];
  parsed.repair_info.secondary_corrupted = corrupted[h.primary_slot ^ 1];

  // Geometry that no option can produce would send the layout arithmetic and the allocators
  // into a division by zero or an enormous allocation.
  if (h.region_max_data_pages == 0 || h.region_max_data_pages > MAX_REGION_DATA_PAGES) {
    return std::unexpected(StorageError::corrupted(fmt::format(
        "Invalid region size in the file header: {} data pages", h.region_max_data_pages)));
  }
  // A single region may be a trailing one of full size, never more.
  if (h.trailing_region_data_pages > h.region_max_data_pages) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Invalid trailing region in the file header: {} data pages of at most {}",
                    h.trailing_region_data_pages, h.region_max_data_pages)));
  }
  return parsed;
}

std::array<std::uint8_t, DB_HEADER_SIZE> FileHeader::to_bytes(bool with_magic) const {
  // Starts zeroed, so the bytes no field owns (10, 11 and 40 to 63) are written as zero.
  std::array<std::uint8_t, DB_HEADER_SIZE> out{};
  if (with_magic) std::copy(MAGICNUMBER.begin(), MAGICNUMBER.end(), out.begin());
  out[FLAGS_OFFSET] = static_cast<std::uint8_t>((primary_slot ? PRIMARY_BIT : 0) |
                                                (recovery_required ? RECOVERY_REQUIRED_BIT : 0) |
                                                (two_phase_commit ? TWO_PHASE_COMMIT_BIT : 0));
  bytes::store_u32(out.data() + PAGE_SIZE_OFFSET, page_size);
  bytes::store_u32(out.data() + REGION_HEADER_PAGES_OFFSET, region_header_pages);
  bytes::store_u32(out.data() + REGION_MAX_DATA_PAGES_OFFSET, region_max_data_pages);
  bytes::store_u32(out.data() + FULL_REGION_COUNT_OFFSET, full_region_count);
  bytes::store_u32(out.data() + TRAILING_REGION_DATA_PAGES_OFFSET, trailing_region_data_pages);
  bytes::store_u64(out.data() + REGION_TRACKER_OFFSET, page_number_to_u64(region_tracker));
  for (std::size_t i = 0; i < 2; ++i) {
    auto slot = slots[i].to_bytes();
    std::copy(slot.begin(), slot.end(), out.begin() + SLOT_OFFSETS[i]);
  }
  return out;
}

FileLayout FileHeader::layout() const {
  FileLayout l;
  l.num_full_regions = full_region_count;
  l.full_region_layout = RegionLayout::make(region_max_data_pages, region_header_pages, page_size);
  // RegionLayout::make asserts a nonzero page count, so a stored 0 has to become an empty optional
  // instead of a region.
  if (trailing_region_data_pages != 0) {
    l.trailing_region =
        RegionLayout::make(trailing_region_data_pages, region_header_pages, page_size);
  }
  return l;
}

void FileHeader::set_layout(const FileLayout& layout) {
  const RegionLayout& full = layout.full_region_layout;
  // Page offsets are computed from these three values, so a change would shift the computed
  // addresses of pages already stored.
  engine_assert(full.num_pages == region_max_data_pages &&
                    full.header_pages == region_header_pages && full.page_size == page_size,
                "assertion failed: layout.full_region_layout() == self.full_region_layout()");
  if (layout.trailing_region) {
    engine_assert(layout.trailing_region->header_pages == region_header_pages &&
                      layout.trailing_region->page_size == page_size,
                  "assertion failed: trailing region has the full region's geometry");
  }
  trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  full_region_count = layout.num_full_regions;
}

std::expected<bool, StorageError> FileHeader::pick_slot(const RepairInfo& repair_info) {
  if (two_phase_commit) {
    // After a two-phase commit the secondary is not considered: a damaged primary is an error even
    // when the secondary is intact, and a secondary with a higher transaction id is not preferred.
    if (repair_info.primary_corrupted) {
      return std::unexpected(
          StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    return true;
  }
  if (!repair_info.primary_corrupted) {
    // The newer of two intact slots wins. With id 7 in the primary and 8 in the secondary the
    // roles swap; with equal ids the primary stays. The ids are compared only when both checksums
    // matched, since a damaged slot could show any number.
    if (!repair_info.secondary_corrupted && secondary().transaction_id > primary().transaction_id) {
      swap_primary_slot();
      return false;
    }
    return true;
  }
  if (repair_info.secondary_corrupted) {
    return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
  }
  // Here only the secondary is intact, so it is taken whatever its transaction id, even an older
  // one.
  swap_primary_slot();
  return false;
}

}  // namespace zorv
