/*
 * Models a file in memory as two byte images, the contents that reads see and the durable image of
 * the last sync, plus the queue of operations between them. A write or length change that succeeds
 * goes through `apply` onto the contents and joins the queue, and a successful sync replays the
 * queue onto the durable image. Crash images copy the durable image and replay a chosen part of
 * the same queue. Stores and their backends share one `State`, whose mutex is held for each access
 * to its fields.
 */
#include "tests/support/memory_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>

namespace zorv::test {

struct MemoryStore::State {
  mutable std::mutex mutex;
  std::vector<std::uint8_t> contents;
  std::vector<std::uint8_t> durable;
  std::vector<PendingOp> pending;
  std::uint64_t reads = 0, writes = 0, syncs = 0, set_lens = 0;
  // Call numbers still due to fail, one set per kind of call. An entry leaves its set when it
  // fires.
  std::set<std::uint64_t> failing_reads, failing_writes, failing_syncs, failing_set_lens;
  std::set<std::uint64_t> syncs_losing_writes;
  bool full = false;
};

namespace {

std::unexpected<IoError> injected() {
  return std::unexpected(io_error_from_errno(EIO));
}

std::unexpected<IoError> no_space() {
  return std::unexpected(io_error_from_errno(ENOSPC));
}

// Counts the call and tells whether an injected failure fires for it.
bool next_call_fails(std::uint64_t& counter, std::set<std::uint64_t>& failing) {
  ++counter;
  // `erase` returns how many entries it removed, so the lookup and the disarming are one step.
  // With 3 in the set, the third call gets 1 and fails, and the fourth gets 0.
  return failing.erase(counter) == 1;
}

// Plays one operation onto an image. `keep_bytes` cuts a write down to its first bytes and has no
// effect on a length change. It is capped at the data's size: 1536 against a write of 1000 bytes
// keeps 1000.
void apply(std::vector<std::uint8_t>& image, const PendingOp& op, std::uint64_t keep_bytes) {
  if (op.kind == PendingOp::Kind::SetLen) {
    image.resize(op.len, 0);
    return;
  }
  std::uint64_t n = std::min<std::uint64_t>(keep_bytes, op.data.size());
  // Without this return, an empty write beyond the end would lengthen the image up to its offset.
  if (n == 0) return;
  // A write beyond the end fills the gap with zeros. 10 bytes at offset 4096 of a 100-byte image
  // give 4106 bytes, with zeros from 100 to 4095.
  if (image.size() < op.offset + n) image.resize(op.offset + n, 0);
  std::copy(op.data.begin(), op.data.begin() + static_cast<std::ptrdiff_t>(n),
            image.begin() + static_cast<std::ptrdiff_t>(op.offset));
}

// Shares ownership of the state, so it keeps working after the store it came from is gone.
class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryStore::State> state) : state_(std::move(state)) {}

  std::string debug_string() const override { return "MemoryBackend"; }

  std::expected<std::uint64_t, IoError> len() const override {
    std::lock_guard lock(state_->mutex);
    return state_->contents.size();
  }

  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::uint64_t len) const override {
    std::lock_guard lock(state_->mutex);
    // Counted before the check for an empty read, so a read of 0 bytes also uses up a call number
    // and can be made to fail.
    if (next_call_fails(state_->reads, state_->failing_reads)) return injected();
    if (len == 0) return std::vector<std::uint8_t>{};
    // Subtracting avoids an `offset + len` that could wrap round, and the first test keeps the
    // subtraction from going below zero. With 1000 bytes, a read of 20 at offset 990 fails because
    // only 10 are left; there are no short reads.
    if (offset > state_->contents.size() || state_->contents.size() - offset < len) {
      return std::unexpected(io_error_with_message(std::errc::io_error, "unexpected end of file"));
    }
    auto begin = state_->contents.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(len));
  }

  std::expected<void, IoError> set_len(std::uint64_t len) override {
    std::lock_guard lock(state_->mutex);
    if (next_call_fails(state_->set_lens, state_->failing_set_lens)) return injected();
    // Shrinking, or setting the length the file already has, still works on a full disk.
    if (state_->full && len > state_->contents.size()) return no_space();
    PendingOp op{PendingOp::Kind::SetLen, 0, {}, len};
    apply(state_->contents, op, 0);
    state_->pending.push_back(std::move(op));
    return {};
  }

  std::expected<void, IoError> sync_data(bool /*eventual*/) override {
    std::lock_guard lock(state_->mutex);
    // A plain injected failure leaves the queue alone, so a later sync can still make those
    // operations durable.
    if (next_call_fails(state_->syncs, state_->failing_syncs)) return injected();
    // `next_call_fails` has already raised `syncs`, so it holds the number of this very call.
    if (state_->syncs_losing_writes.erase(state_->syncs) == 1) {
      // As Linux after a failed fsync: the pages stay in the cache, clean, and never reach
      // the disk.
      state_->pending.clear();
      // The contents keep the lost writes, so from here on they are no longer the durable image
      // plus the queue.
      return injected();
    }
    // Replaying the pending operations is cheaper than copying the whole image on every sync.
    for (const PendingOp& op : state_->pending) apply(state_->durable, op, op.data.size());
    state_->pending.clear();
    return {};
  }

  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override {
    std::lock_guard lock(state_->mutex);
    if (next_call_fails(state_->writes, state_->failing_writes)) return injected();
    if (state_->full) return no_space();
    // The bytes are copied because the queue keeps them after the call, when the caller's span may
    // no longer be valid.
    PendingOp op{PendingOp::Kind::Write, offset, {data.begin(), data.end()}, 0};
    apply(state_->contents, op, op.data.size());
    state_->pending.push_back(std::move(op));
    return {};
  }

 private:
  std::shared_ptr<MemoryStore::State> state_;
};

}  // namespace

MemoryStore::MemoryStore() : state_(std::make_shared<State>()) {}

// Both images start equal and the queue empty, as right after a sync. Call counts start at zero
// again, whatever the store that gave the image had reached. No lock is needed, since nothing else
// holds this state yet.
MemoryStore MemoryStore::from_image(std::vector<std::uint8_t> image) {
  MemoryStore store;
  store.state_->contents = image;
  store.state_->durable = std::move(image);
  return store;
}

std::unique_ptr<Backend> MemoryStore::backend() const {
  return std::make_unique<MemoryBackend>(state_);
}

std::vector<std::uint8_t> MemoryStore::contents() const {
  std::lock_guard lock(state_->mutex);
  return state_->contents;
}

std::vector<std::uint8_t> MemoryStore::durable_image() const {
  std::lock_guard lock(state_->mutex);
  return state_->durable;
}

// Returns a copy. Its indices fit the crash image functions only until the next sync that empties
// the queue.
std::vector<PendingOp> MemoryStore::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

void MemoryStore::fail_sync_losing_writes(std::uint64_t nth) {
  std::lock_guard lock(state_->mutex);
  state_->syncs_losing_writes.insert(nth);
}

void MemoryStore::set_full(bool full) {
  std::lock_guard lock(state_->mutex);
  state_->full = full;
}

std::vector<std::uint8_t> MemoryStore::crash_image_dropping_unsynced() const {
  return durable_image();
}

std::vector<std::uint8_t> MemoryStore::crash_image_keeping(
    const std::set<std::size_t>& kept) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint8_t> image = state_->durable;
  // Going through the queue rather than through `kept` gives the original order, and indices past
  // its end are ignored.
  for (std::size_t i = 0; i < state_->pending.size(); ++i) {
    if (kept.contains(i)) apply(image, state_->pending[i], state_->pending[i].data.size());
  }
  return image;
}

std::vector<std::uint8_t> MemoryStore::crash_image_random(std::uint64_t seed) const {
  std::set<std::size_t> kept;
  std::mt19937_64 rng(seed);
  // `pending()` and `crash_image_keeping` each lock the mutex, which is not recursive, so it must
  // not be held here.
  std::size_t n = pending().size();
  for (std::size_t i = 0; i < n; ++i) {
    // Takes the low bit of the generator directly. The standard fixes the output of `mt19937_64`,
    // so one seed and queue length choose the same operations on every platform.
    if (rng() & 1) kept.insert(i);
  }
  return crash_image_keeping(kept);
}

std::vector<std::uint8_t> MemoryStore::crash_image_torn(std::size_t index,
                                                        std::uint64_t sectors) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint8_t> image = state_->durable;
  for (std::size_t i = 0; i < index && i < state_->pending.size(); ++i) {
    apply(image, state_->pending[i], state_->pending[i].data.size());
  }
  // Sectors are counted from the start of the write, not from aligned file positions: 1 sector of
  // a write at offset 100 ends at 612. A length change at `index` is applied whole, and an index
  // past the queue leaves all of it replayed.
  if (index < state_->pending.size()) apply(image, state_->pending[index], sectors * SECTOR_SIZE);
  return image;
}

std::vector<std::uint8_t> MemoryStore::crash_image_length_only(const std::set<std::size_t>& kept,
                                                               std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint8_t> image = state_->durable;
  for (std::size_t i = 0; i < state_->pending.size(); ++i) {
    const PendingOp& op = state_->pending[i];
    // Tested before `kept`, so a write named in both places gives only its length.
    if (i == index && op.kind == PendingOp::Kind::Write) {
      // The maximum keeps a write inside the file from shortening it. 200 bytes at offset 4000
      // turn 4096 bytes into 4200, and bytes already there keep their old values.
      image.resize(std::max<std::uint64_t>(image.size(), op.offset + op.data.size()), 0);
    } else if (kept.contains(i)) {
      apply(image, op, op.data.size());
    }
  }
  return image;
}

std::vector<std::size_t> MemoryStore::growing_writes() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::size_t> growing;
  // Starts from the durable length, because the contents already include the queued growth. From
  // 1000, a write of 200 at 900 is listed and moves the length to 1100; a following write of 100
  // at 1000 is not. A length change to 500 lets a later write ending at 501 count again.
  std::uint64_t len = state_->durable.size();
  for (std::size_t i = 0; i < state_->pending.size(); ++i) {
    const PendingOp& op = state_->pending[i];
    if (op.kind == PendingOp::Kind::SetLen) {
      len = op.len;
    } else if (op.offset + op.data.size() > len) {
      growing.push_back(i);
      len = op.offset + op.data.size();
    }
  }
  return growing;
}

std::uint64_t MemoryStore::read_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->reads;
}
std::uint64_t MemoryStore::write_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}
std::uint64_t MemoryStore::sync_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->syncs;
}
std::uint64_t MemoryStore::set_len_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->set_lens;
}

// `nth` must lie above the current count to fire, since the counter only rises. The same holds for
// the other `fail_*` functions.
void MemoryStore::fail_read(std::uint64_t nth) {
  std::lock_guard lock(state_->mutex);
  state_->failing_reads.insert(nth);
}
void MemoryStore::fail_write(std::uint64_t nth) {
  std::lock_guard lock(state_->mutex);
  state_->failing_writes.insert(nth);
}
void MemoryStore::fail_sync(std::uint64_t nth) {
  std::lock_guard lock(state_->mutex);
  state_->failing_syncs.insert(nth);
}
void MemoryStore::fail_set_len(std::uint64_t nth) {
  std::lock_guard lock(state_->mutex);
  state_->failing_set_lens.insert(nth);
}
// Takes no lock itself, because the function it calls does.
void MemoryStore::fail_at(const CallStop& stop) {
  switch (stop.at) {
    case CallStop::At::Write:
      fail_write(stop.nth);
      break;
    case CallStop::At::Sync:
      fail_sync(stop.nth);
      break;
    case CallStop::At::SetLen:
      fail_set_len(stop.nth);
      break;
  }
}

// Numbers start at 1 like the call counters: 2 writes, 1 sync and 1 length change give write 1,
// write 2, sync 1, length change 1. They fit a store whose counters were at zero when the
// operation began.
std::vector<CallStop> every_stop(std::uint64_t writes, std::uint64_t syncs,
                                 std::uint64_t set_lens) {
  std::vector<CallStop> stops;
  for (std::uint64_t n = 1; n <= writes; ++n) stops.push_back({CallStop::At::Write, n});
  for (std::uint64_t n = 1; n <= syncs; ++n) stops.push_back({CallStop::At::Sync, n});
  for (std::uint64_t n = 1; n <= set_lens; ++n) stops.push_back({CallStop::At::SetLen, n});
  return stops;
}

}  // namespace zorv::test
