#pragma once

// A small file system of the test's own: a tmpfs of a few MiB mounted in a mount namespace that
// only the calling thread and what it starts afterwards see, so a test can fill a folder to
// the last byte without touching the machine's disks or other tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace pratovia::testing {

// Moves the calling thread (and every process it starts from then on) into a new mount
// namespace, with every mount private to it, and mounts a tmpfs of `bytes` on `pasta` (made
// when missing). Needs CAP_SYS_ADMIN (the tests run as root).
std::expected<void, std::string> montar_tmpfs_proprio(const std::filesystem::path& pasta,
                                                      std::uint64_t bytes);

// Takes the tmpfs off `pasta` again (lazily, should the program still hold files in it).
void desmontar(const std::filesystem::path& pasta);

// The test cannot mount: it fails under CI=true, where it always can, and is skipped elsewhere.
bool montagem_obrigatoria();

}  // namespace pratovia::testing
