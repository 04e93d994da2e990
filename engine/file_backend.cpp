/*
 * Stores the engine's bytes in one POSIX file that stays under an exclusive lock from opening
 * until the backend is destroyed. `open_path` opens or creates the file and hands the descriptor
 * to `open`, which takes the lock and builds the backend. Transfers first check that the range
 * fits `off_t`, then loop until all bytes have moved, carrying on after signals and short
 * transfers. They name their own offset, so no file position is shared between calls. The
 * `Backend` versions of `read_into` and `write_gather` are fallbacks built on plain `read` and
 * `write`.
 */
#include "engine/file_backend.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

namespace zorv {

namespace {

// One positioned transfer never asks for more than this; the loops carry on after it.
constexpr std::uint64_t MAX_TRANSFER = 0x7ffff000;

// Call it straight after the failing system call, before anything else can change `errno`.
std::unexpected<IoError> last_error() {
  return std::unexpected(io_error_from_errno(errno));
}

// `off_t` is signed, so a larger value would turn negative in the casts further down.
bool fits_off_t(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

std::unexpected<IoError> out_of_range() {
  return std::unexpected(io_error_from_errno(EOVERFLOW));
}

// fsync of the folder, which makes the names created in it durable.
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  // The parent of a bare name such as "data.db" is an empty path, which cannot be opened; it
  // stands for the current folder.
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  UniqueFd folder_fd(fd);
  int rc;
  do {
    rc = ::fsync(folder_fd.get());
  } while (rc != 0 && errno == EINTR);
  // The error value is built before `folder_fd` is destroyed, so its `close` cannot disturb the
  // `errno` read here.
  if (rc != 0) return last_error();
  return {};
}

}  // namespace

// Fallback that reads into a temporary vector. The size check must come before the copy: a longer
// result would overrun `out` and a shorter one would leave its tail stale. On failure `out` is
// untouched.
std::expected<void, IoError> Backend::read_into(std::uint64_t offset,
                                                std::span<std::uint8_t> out) const {
  auto bytes = read(offset, out.size());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != out.size()) return std::unexpected(io_error_from_errno(EIO));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// Fallback that joins the pieces in order, so they reach `write` as one contiguous block at the
// price of a copy.
std::expected<void, IoError> Backend::write_gather(
    std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<std::uint8_t> joined;
  for (auto piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  return write(offset, joined);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of the descriptor. The lock attempt returns at once instead of waiting, and
// `flock` belongs to the open file description, so a second open of the same file is refused even
// within one process.
std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open(UniqueFd file) {
  int rc;
  do {
    rc = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Copied at once, since later calls may overwrite `errno`.
    int err = errno;
    // `file` is closed on return either way.
    if (err == EWOULDBLOCK) return std::unexpected(DatabaseError::DatabaseAlreadyOpen{});
    return std::unexpected(DatabaseError{StorageError::io_errno(err)});
  }
  return std::unique_ptr<FileBackend>(new FileBackend(std::move(file)));
}

std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open_path(
    const std::filesystem::path& path) {
  int fd;
  do {
    // There is no `O_TRUNC`, so existing contents survive even when the lock is then refused.
    // `O_CLOEXEC` keeps the descriptor, and the lock that goes with it, out of programs started by
    // this process.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(DatabaseError{StorageError::io_errno(errno)});
  auto backend = open(UniqueFd(fd));
  if (!backend) return backend;
  // An empty file is about to be laid out, and syncs of the file itself never cover its name:
  // make the directory entry durable once, before any commit depends on it.
  auto len = (*backend)->len();
  if (!len) return std::unexpected(DatabaseError{StorageError::io(std::move(len.error()))});
  // The test is on length, not on who created the file, so one left empty by an earlier run is
  // covered too. A failure here destroys the backend, which gives up the lock.
  if (*len == 0) {
    if (auto synced = sync_directory(path.parent_path()); !synced) {
      return std::unexpected(DatabaseError{StorageError::io(std::move(synced.error()))});
    }
  }
  return backend;
}

// The body runs before the member `file_` closes the descriptor, so the unlock still has a valid
// one. An explicit unlock frees the lock even if a forked child holds a copy of the descriptor.
FileBackend::~FileBackend() {
  // Results are not examined: nothing could be done about them here.
  (void)::flock(file_.get(), LOCK_UN);
}

std::string FileBackend::debug_string() const {
  return fmt::format("FileBackend {{ file: File {{ fd: {} }} }}", file_.get());
}

std::expected<std::uint64_t, IoError> FileBackend::len() const {
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::vector<std::uint8_t>, IoError> FileBackend::read(std::uint64_t offset,
                                                                    std::uint64_t len) const {
  if (len == 0) return std::vector<std::uint8_t>{};
  // The order matters: once offset and length are each at most 2^63-1, their sum cannot wrap
  // around 64 bits. The check also precedes the allocation, so an impossible length is refused
  // before memory is requested.
  if (!fits_off_t(offset) || !fits_off_t(len) || !fits_off_t(offset + len)) return out_of_range();
  std::vector<std::uint8_t> buffer(len);
  auto done = read_into(offset, buffer);
  if (!done) return std::unexpected(std::move(done.error()));
  return buffer;
}

// Succeeds only when `out` is completely filled; after an error its front part may already be
// overwritten.
std::expected<void, IoError> FileBackend::read_into(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) const {
  const std::uint64_t len = out.size();
  if (len == 0) return {};
  if (!fits_off_t(offset) || !fits_off_t(len) || !fits_off_t(offset + len)) return out_of_range();
  std::uint64_t done = 0;
  while (done < len) {
    // A 3 GiB read asks for 2147479552 bytes first and, if all arrive, for the remaining
    // 1073745920 next.
    std::size_t chunk = static_cast<std::size_t>(std::min(len - done, MAX_TRANSFER));
    ssize_t n = ::pread(file_.get(), out.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Zero means end of file, and looping on would never finish. Reading 4096 bytes at offset 8192
    // of a 10240-byte file gets 2048 bytes, then zero, and reports that it ended after 2048.
    if (n == 0) {
      return std::unexpected(io_error_with_message(
          std::errc::io_error, fmt::format("unexpected end of file: read of {} bytes at offset {} "
                                           "ended after {} bytes",
                                           len, offset, done)));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Growing adds bytes that read as zero; shrinking discards the tail.
std::expected<void, IoError> FileBackend::set_len(std::uint64_t len) {
  if (!fits_off_t(len)) return out_of_range();
  int rc;
  do {
    rc = ::ftruncate(file_.get(), static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

std::expected<void, IoError> FileBackend::sync_data(bool /*eventual*/) {
  // A full flush of data and metadata. fdatasync would keep the promise as well (it flushes a
  // changed file length too), but it was no faster for commits on our ext4 machines. Neither
  // covers the file's name in its folder: open_path syncs the folder of a new file.
  int rc;
  // Only an interrupted call is repeated. Other failures must reach the caller: on Linux a later
  // fsync can succeed although the data of the failed one never reached the disk.
  do {
    rc = ::fsync(file_.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return {};
}

// Not atomic: if a later chunk fails, the earlier ones are already in the file.
std::expected<void, IoError> FileBackend::write(std::uint64_t offset,
                                                std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  if (!fits_off_t(offset) || !fits_off_t(offset + data.size())) return out_of_range();
  std::uint64_t done = 0;
  while (done < data.size()) {
    std::size_t chunk = static_cast<std::size_t>(std::min(data.size() - done, MAX_TRANSFER));
    ssize_t n = ::pwrite(file_.get(), data.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(io_error_from_errno(EIO));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> FileBackend::write_gather(
    std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
  std::uint64_t total = 0;
  for (auto piece : pieces) total += piece.size();
  if (total == 0) return {};
  if (!fits_off_t(offset) || !fits_off_t(offset + total)) return out_of_range();
  // pwritev may stop short; resume from the first piece not fully written.
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (auto piece : pieces) {
    // Empty pieces are dropped so that each vector holds at least one byte. Otherwise a batch of
    // only empty ones would return zero and be taken for a failure below.
    if (!piece.empty()) {
      // `iovec` has no const form; `pwritev` only reads from these buffers.
      vectors.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
    }
  }
  std::size_t first = 0;
  std::uint64_t done = 0;
  while (first < vectors.size()) {
    // A call accepts at most `IOV_MAX` vectors; the rest go out in later rounds.
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
    ssize_t n =
        ::pwritev(file_.get(), vectors.data() + first, count, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(io_error_from_errno(EIO));
    done += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Skips the pieces written in full. With pieces of 100, 50 and 200 bytes and n = 120, the
    // first is passed, 20 bytes are left, and the second is cut to its last 30 bytes; the next
    // call starts at offset + 120.
    while (first < vectors.size() && left >= vectors[first].iov_len) {
      left -= vectors[first].iov_len;
      ++first;
    }
    // Bytes left over mean the loop stopped inside a piece, so `first` is a valid index here.
    if (left > 0) {
      vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace zorv
