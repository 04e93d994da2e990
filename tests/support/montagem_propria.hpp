#pragma once

// A small file system of the test's own: a tmpfs of a few MiB mounted in a mount namespace that
// only the calling thread and what it starts afterwards see, so a test can fill a folder to
// the last byte without touching the machine's disks or other tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace pratovia::testing {

// In a mount namespace of the thread's own (montagens_proprias), mounts a tmpfs of `bytes` on
// `pasta` (made when missing). Needs CAP_SYS_ADMIN (the tests run as root).
std::expected<void, std::string> montar_tmpfs_proprio(const std::filesystem::path& pasta,
                                                      std::uint64_t bytes);

// Moves the calling thread (and every process it starts from then on) into a new mount
// namespace, with every mount private to it. Needs CAP_SYS_ADMIN.
std::expected<void, std::string> montagens_proprias();

// A folder of the machine's (/dev, /sys/class) covered, in the calling thread's own mount
// namespace, by a tmpfs that keeps its entries, so a test can add what the machine lacks
// without writing to the real one (devtmpfs, sysfs). Taken off again when it goes.
class Cobertura {
 public:
  Cobertura(std::filesystem::path pasta, std::filesystem::path original);
  Cobertura(Cobertura&& outra) noexcept;
  Cobertura& operator=(Cobertura&&) = delete;
  Cobertura(const Cobertura&) = delete;
  ~Cobertura();

 private:
  std::filesystem::path pasta_, original_;
};

// Moves the thread into mount namespace of its own (montagens_proprias), binds `pasta` at a
// temporary folder, mounts a tmpfs on `pasta` and puts back each entry of the original but
// those named in `sem`: folders and files as binds of the original's, symlinks as copies.
std::expected<Cobertura, std::string> cobrir_com_tmpfs(const std::filesystem::path& pasta,
                                                       const std::set<std::string>& sem = {});

// Takes the tmpfs off `pasta` again (lazily, should the program still hold files in it).
void desmontar(const std::filesystem::path& pasta);

// The test cannot mount: it fails under CI=true, where it always can, and is skipped elsewhere.
bool montagem_obrigatoria();

}  // namespace pratovia::testing
