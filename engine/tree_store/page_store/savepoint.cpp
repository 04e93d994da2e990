/*
 * Converts savepoint records between stored bytes and SavepointData, and takes an ephemeral
 * savepoint out of the registry on destruction. Both directions share fixed offsets: version, id,
 * transaction id and user root, then in version 2 two more roots and a block of equally long
 * region states. Parsing reports a bad form as an error, while writing asserts that the caller's
 * region states agree in length.
 */
#include "engine/tree_store/page_store/savepoint.hpp"

#include <fmt/format.h>

#include "engine/transaction_tracker.hpp"

namespace zorv {
namespace {

// One version byte, two u64 and a 33-byte root slot (presence byte plus 32) make 1 + 16 + 33 = 50.
// Version 2 adds two slots and two u32: 50 + 66 + 8 = 124.
constexpr std::size_t V3_SIZE = 50;
constexpr std::size_t V2_FIXED_SIZE = 124;

StorageError bad_savepoint(std::string what) {
  return StorageError::corrupted(fmt::format("Invalid savepoint: {}", what));
}

// Reads an optional root at `offset`: a presence byte of 0 or 1, then 32 bytes.
std::expected<std::optional<TreeRoot>, StorageError> read_root(Bytes b, std::size_t offset) {
  const std::uint8_t present = b[offset];
  if (present > 1) return std::unexpected(bad_savepoint(fmt::format("presence byte {}", present)));
  if (present == 0) return std::optional<TreeRoot>();
  return std::optional<TreeRoot>(tree_root_from_bytes(b.data() + offset + 1));
}

// A missing root writes nothing: the slot keeps the zeros to_bytes filled it with and reads back
// as absent.
void write_root(std::vector<std::uint8_t>& out, std::size_t offset,
                const std::optional<TreeRoot>& root) {
  if (!root) return;
  out[offset] = 1;
  write_tree_root(*root, out.data() + offset + 1);
}

}  // namespace

std::expected<SavepointData, StorageError> SerializedSavepoint::parse(Bytes b) {
  if (b.empty()) return std::unexpected(bad_savepoint("empty value"));
  SavepointData s;
  s.version = b[0];
  if (s.version != 2 && s.version != 3) {
    return std::unexpected(bad_savepoint(fmt::format("version {}", s.version)));
  }
  if (b.size() < V3_SIZE) {
    return std::unexpected(bad_savepoint(fmt::format("{} bytes is too short", b.size())));
  }
  s.id = bytes::load_u64(b.data() + 1);
  s.transaction_id = bytes::load_u64(b.data() + 9);
  auto user = read_root(b, 17);
  if (!user) return std::unexpected(user.error());
  s.user_root = *user;
  std::size_t end = V3_SIZE;
  if (s.version == 2) {
    if (b.size() < V2_FIXED_SIZE) {
      return std::unexpected(bad_savepoint(fmt::format("{} bytes is too short", b.size())));
    }
    auto system = read_root(b, 50);
    if (!system) return std::unexpected(system.error());
    auto freed = read_root(b, 83);
    if (!freed) return std::unexpected(freed.error());
    s.system_root = *system;
    s.freed_root = *freed;
    const std::uint64_t n = bytes::load_u32(b.data() + 116);
    const std::uint64_t len = bytes::load_u32(b.data() + 120);
    // Both factors come from u32 fields but are held in 64 bits, so the product cannot wrap. With
    // n = 2 and len = 10, at least 144 bytes are needed.
    if (n * len > b.size() - V2_FIXED_SIZE) {
      return std::unexpected(
          bad_savepoint(fmt::format("{} region states of {} bytes do not fit", n, len)));
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t* p = b.data() + V2_FIXED_SIZE + i * len;
      s.regional_allocators.emplace_back(p, p + len);
    }
    end = V2_FIXED_SIZE + n * len;
  }
  // The length must match exactly for either version; a longer value is refused, not cut.
  if (end != b.size()) {
    return std::unexpected(bad_savepoint(fmt::format("{} trailing bytes", b.size() - end)));
  }
  return s;
}

std::vector<std::uint8_t> SerializedSavepoint::to_bytes(const SavepointData& s) {
  // The first state sets the length for all; without states, count and length are both stored as
  // 0.
  std::size_t state_len = s.regional_allocators.empty() ? 0 : s.regional_allocators[0].size();
  std::size_t size = V3_SIZE;
  if (s.version == 2) size = V2_FIXED_SIZE + s.regional_allocators.size() * state_len;
  std::vector<std::uint8_t> out(size, 0);
  out[0] = s.version;
  bytes::store_u64(out.data() + 1, s.id);
  bytes::store_u64(out.data() + 9, s.transaction_id);
  write_root(out, 17, s.user_root);
  if (s.version == 2) {
    write_root(out, 50, s.system_root);
    write_root(out, 83, s.freed_root);
    bytes::store_u32(out.data() + 116, static_cast<std::uint32_t>(s.regional_allocators.size()));
    bytes::store_u32(out.data() + 120, static_cast<std::uint32_t>(state_len));
    std::size_t at = V2_FIXED_SIZE;
    for (const auto& state : s.regional_allocators) {
      engine_assert(state.size() == state_len, "savepoint region states differ in length");
      std::copy(state.begin(), state.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += state_len;
    }
  }
  return out;
}

// A moved-from savepoint keeps its ephemeral flag but has a null registry, so the second test
// stops a move from causing two removals.
Savepoint::~Savepoint() {
  if (ephemeral && registry) registry->remove_savepoint(data.id, data.transaction_id);
}

}  // namespace zorv
