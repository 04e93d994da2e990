#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "engine/error.hpp"
#include "engine/tree_store/page_store/layout.hpp"

namespace zorv {

inline constexpr std::size_t DB_HEADER_SIZE = 320;
inline constexpr std::size_t COMMIT_SLOT_SIZE = 128;
inline constexpr std::array<std::uint8_t, 9> MAGICNUMBER = {'z',  'o',  'r',  'v', 0x1A,
                                                            0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr std::uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr std::uint8_t FILE_FORMAT_VERSION3 = 3;

// One committed state: the roots of the three trees, the commit's transaction id and the file's
// format version. The checksum is computed on write and verified on read, never kept.
struct CommitSlot {
  std::uint8_t version = FILE_FORMAT_VERSION2;
  std::optional<TreeRoot> user_root;    // catalogue of the program's tables
  std::optional<TreeRoot> system_root;  // catalogue of the system tables
  std::optional<TreeRoot> freed_root;   // freed-page tree of version-2 files
  std::uint64_t transaction_id = 0;

  // 128 bytes with the checksum filled in. The version must be 2 or 3.
  std::array<std::uint8_t, COMMIT_SLOT_SIZE> to_bytes() const;

  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct ParsedCommitSlot {
  CommitSlot slot;
  bool corrupted = false;  // the stored checksum does not match the bytes
};

// Version 1 gives `UpgradeRequired`; any other version but 2 and 3 gives `Corrupted`. The version
// is checked before the checksum, so a damaged version byte fails even beside an intact slot.
std::expected<ParsedCommitSlot, DatabaseError> commit_slot_from_bytes(
    std::span<const std::uint8_t, COMMIT_SLOT_SIZE> bytes);

// What the header parse found damaged; primary and secondary as `primary_slot` names them.
struct RepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;

  friend bool operator==(const RepairInfo&, const RepairInfo&) = default;
};

struct ParsedFileHeader;

// The 320-byte file header in memory: flags, region geometry, the region-free-index page and
// the two commit slots (index 0 at byte 64, index 1 at byte 192).
struct FileHeader {
  std::array<CommitSlot, 2> slots;
  std::size_t primary_slot = 0;
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t full_region_count = 0;
  std::uint32_t trailing_region_data_pages = 0;  // 0: no trailing region
  PageNumber region_tracker;
  bool recovery_required = false;  // opened for writing and not closed cleanly since
  bool two_phase_commit = false;   // the last commit was two-phase

  // The header of a new file: primary 0, two-phase, not in use, both slots empty with the given
  // version and transaction id 0.
  static FileHeader create(const FileLayout& layout, PageNumber region_tracker,
                           std::uint8_t version);

  // Parses the 320 header bytes. Fails with a slot's version error, or with `Corrupted` for a
  // region geometry that no valid file has.
  static std::expected<ParsedFileHeader, DatabaseError> from_bytes(
      std::span<const std::uint8_t, DB_HEADER_SIZE> bytes);
  // with_magic false leaves bytes 0 to 8 zero (a file whose creation is not finished).
  std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(bool with_magic) const;

  FileLayout layout() const;
  // Stores a layout with the same region geometry: only the number of regions and the size of
  // the trailing one may change.
  void set_layout(const FileLayout& layout);

  // Chooses the primary slot at open after an unclean close. Returns whether the primary stayed
  // the same, or `Corrupted` when no slot can be trusted.
  std::expected<bool, StorageError> pick_slot(const RepairInfo& repair_info);

  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
  // Makes the secondary slot the primary one (the last step of a commit).
  void swap_primary_slot() { primary_slot ^= 1; }

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

struct ParsedFileHeader {
  FileHeader header;
  RepairInfo repair_info;
};

}  // namespace zorv
