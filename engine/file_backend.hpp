#pragma once

// The engine's storage: a small set of positioned operations on one byte store. The page cache
// is its only regular user. `FileBackend` is the operating-system file, locked for exclusive use
// while the database is open; tests use an in-memory backend (tests/support/memory_backend.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"

namespace zorv {

// Safe to call from several threads at once: every operation is positioned.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string debug_string() const = 0;
  // Length of the store in bytes.
  virtual std::expected<std::uint64_t, IoError> len() const = 0;
  // Exactly `len` bytes at `offset`; reading past the end is an error.
  virtual std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                 std::uint64_t len) const = 0;
  // Grows the store with zero bytes or cuts it.
  virtual std::expected<void, IoError> set_len(std::uint64_t len) = 0;
  // Makes every earlier write and length change durable.
  virtual std::expected<void, IoError> sync_data(bool eventual) = 0;
  virtual std::expected<void, IoError> write(std::uint64_t offset,
                                             std::span<const std::uint8_t> data) = 0;
  // Exactly `out.size()` bytes at `offset` into the caller's buffer, so that large reads can
  // reuse one buffer. By default through `read`.
  virtual std::expected<void, IoError> read_into(std::uint64_t offset,
                                                 std::span<std::uint8_t> out) const;
  // The pieces written one after the other from `offset`, as one write of their concatenation.
  // By default through `write` with a copy.
  virtual std::expected<void, IoError> write_gather(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces);
};

// An open file descriptor, closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The data file. The whole file is locked with flock(LOCK_EX | LOCK_NB) from construction until
// destruction; flock belongs to the open file description, so a second open of the same file
// fails in this process as well as in any other.
class FileBackend final : public Backend {
 public:
  // Takes the descriptor of a file opened for reading and writing. Fails with
  // `DatabaseAlreadyOpen` when another open holds the lock, or `Storage(Io)`; the descriptor is
  // closed on failure.
  static std::expected<std::unique_ptr<FileBackend>, DatabaseError> open(UniqueFd file);
  // Opens (creating when missing) the file at `path` for reading and writing, then as above.
  static std::expected<std::unique_ptr<FileBackend>, DatabaseError> open_path(
      const std::filesystem::path& path);

  ~FileBackend() override;

  std::string debug_string() const override;
  std::expected<std::uint64_t, IoError> len() const override;
  std::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                         std::uint64_t len) const override;
  std::expected<void, IoError> set_len(std::uint64_t len) override;
  std::expected<void, IoError> sync_data(bool eventual) override;
  std::expected<void, IoError> write(std::uint64_t offset,
                                     std::span<const std::uint8_t> data) override;
  std::expected<void, IoError> write_gather(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override;
  std::expected<void, IoError> read_into(std::uint64_t offset,
                                         std::span<std::uint8_t> out) const override;

 private:
  explicit FileBackend(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

}  // namespace zorv
