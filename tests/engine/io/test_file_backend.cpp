/*
 * Exercises FileBackend on real files: reads, writes, length changes, syncs and the lock that lets
 * one backend at a time hold a file. The fixture gives each test an empty folder and a path in it,
 * and open_ok creates or reopens the file at that path. The lock lives as long as the backend
 * object, so the tests that open a file twice depend on when the first backend is destroyed.
 * Refusal is checked both within one process and from a forked child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/file_backend.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate folders.
    dir_ = fs::temp_directory_path() /
           fmt::format("zorv-backend-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left; an old file would break the
    // checks that expect length 0.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "pratovia.zorv";
  }
  // Runs after a failed ASSERT too. Backends are locals of the test body, so they are closed
  // before their folder goes.
  void TearDown() override { fs::remove_all(dir_); }

  // Records the failure and returns null, because ASSERT cannot be used in a function that returns
  // a value. Callers must check the pointer before using it.
  std::unique_ptr<FileBackend> open_ok() {
    auto backend = FileBackend::open_path(path_);
    EXPECT_TRUE(backend.has_value()) << (backend ? "" : to_string(backend.error()));
    return backend ? std::move(*backend) : nullptr;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(FileBackendTest, ReadWriteLengthAndSync) {
  auto backend = open_ok();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->len().value(), 0u);

  // An empty read makes no call and succeeds anywhere.
  EXPECT_TRUE(backend->read(1 << 20, 0).value().empty());

  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  // Writing at 10 in an empty file makes it 10 + 5 = 15 bytes long, and the skipped bytes 0 to 9
  // must read as zeros.
  ASSERT_TRUE(backend->write(10, data).has_value());
  EXPECT_EQ(backend->len().value(), 15u);
  EXPECT_EQ(backend->read(10, 5).value(), data);
  EXPECT_EQ(backend->read(0, 10).value(), std::vector<std::uint8_t>(10, 0));

  // Growing adds zeros; cutting shortens.
  ASSERT_TRUE(backend->set_len(8192).has_value());
  EXPECT_EQ(backend->len().value(), 8192u);
  EXPECT_EQ(backend->read(4096, 4096).value(), std::vector<std::uint8_t>(4096, 0));
  ASSERT_TRUE(backend->set_len(12).has_value());
  EXPECT_EQ(backend->len().value(), 12u);
  // After the cut to 12 only offsets 10 and 11 remain of the five bytes written at 10.
  EXPECT_EQ(backend->read(10, 2).value(), (std::vector<std::uint8_t>{1, 2}));

  EXPECT_TRUE(backend->sync_data(true).has_value());
  EXPECT_TRUE(backend->sync_data(false).has_value());
  EXPECT_TRUE(backend->debug_string().starts_with("FileBackend { file: "));
}

TEST_F(FileBackendTest, ReadPastTheEndFailsWithoutLooping) {
  auto backend = open_ok();
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->set_len(100).has_value());
  // Ten of the twenty bytes exist. At the end of a file the system reports zero bytes read and no
  // error, so a loop that waits for the rest would never finish.
  auto r = backend->read(90, 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("unexpected end of file"), std::string::npos);
  EXPECT_FALSE(backend->read(200, 1).has_value());
}

// The repair reads large blocks through read_into; it must give exactly what read gives.
TEST_F(FileBackendTest, ReadIntoAgreesWithRead) {
  auto backend = open_ok();
  ASSERT_TRUE(backend);
  // 12388 bytes, so the file does not end on a 4096-byte boundary.
  std::vector<std::uint8_t> data(3 * 4096 + 100);
  // 31 is odd, so no value repeats within 256 consecutive bytes and a read shifted by a few bytes
  // cannot match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  ASSERT_TRUE(backend->write(0, data).has_value());
  // The whole file, one aligned page, a single byte, a tail that ends exactly at the end (12000 +
  // 388 = 12388), and an empty read.
  for (auto [offset, len] : {std::pair<std::uint64_t, std::size_t>{0, data.size()},
                             {4096, 4096},
                             {5, 1},
                             {12000, 388},
                             {100, 0}}) {
    // The filler makes bytes that read_into failed to write stand out.
    std::vector<std::uint8_t> out(len, 0xEE);
    ASSERT_TRUE(backend->read_into(offset, out).has_value()) << offset;
    EXPECT_EQ(out, backend->read(offset, len).value()) << offset;
  }
  std::vector<std::uint8_t> past(200);
  auto r = backend->read_into(data.size() - 100, past);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("unexpected end of file"), std::string::npos);
}

// A new file's folder is synced so that its name survives a crash; a bare file name means the
// current folder.
TEST_F(FileBackendTest, NewFileInTheCurrentFolderOpens) {
  // The current folder belongs to the whole process, so it must be put back before TearDown
  // deletes dir_. The check on the open is an EXPECT for that reason: an ASSERT would leave the
  // test before the restore.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  {
    auto backend = FileBackend::open_path("relativo.zorv");
    EXPECT_TRUE(backend.has_value()) << (backend ? "" : to_string(backend.error()));
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir_ / "relativo.zorv"));
}

constexpr const char* kAlreadyOpen = "Database already open. Cannot acquire lock.";

TEST_F(FileBackendTest, SecondOpenInThisProcessIsRefused) {
  auto first = open_ok();
  ASSERT_TRUE(first);
  std::vector<std::uint8_t> data(4096, 0xAB);
  ASSERT_TRUE(first->write(0, data).has_value());

  // The refused attempt must neither cut the file nor release the first backend's lock; the checks
  // below cover the bytes and further writes.
  auto second = FileBackend::open_path(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<DatabaseError::DatabaseAlreadyOpen>());
  EXPECT_EQ(to_string(second.error()), kAlreadyOpen);

  // The first open still works and its bytes are untouched.
  EXPECT_EQ(first->read(0, 4096).value(), data);
  ASSERT_TRUE(first->write(4096, data).has_value());
  EXPECT_EQ(first->len().value(), 8192u);

  // Once the first is gone the file can be opened again.
  first.reset();
  auto third = open_ok();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->read(4096, 4096).value(), data);
}

TEST_F(FileBackendTest, OpenFromAnotherProcessIsRefused) {
  auto first = open_ok();
  ASSERT_TRUE(first);
  std::vector<std::uint8_t> data(512, 0x5C);
  ASSERT_TRUE(first->write(0, data).has_value());

  // The child starts as a copy of this process but makes its own attempt to open the path, while
  // the parent keeps `first` open.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 refused with the right text, 1 opened, 2 other error.
    auto other = FileBackend::open_path(path_);
    // _exit leaves without destructors or exit handlers, so the child neither tears down its copy
    // of `first` nor goes on running the remaining tests.
    if (other.has_value()) ::_exit(1);
    ::_exit(to_string(other.error()) == kAlreadyOpen ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only if the child ended normally, not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The child's attempt and its exit must leave the parent's backend working.
  EXPECT_EQ(first->read(0, 512).value(), data);
  EXPECT_TRUE(first->write(512, data).has_value());
}

TEST_F(FileBackendTest, OpenOfAMissingFolderIsAnIoError) {
  // Opening creates the file but not the folders above it, and the system's error text comes
  // through the DatabaseError unchanged.
  auto r = FileBackend::open_path(dir_ / "missing" / "pratovia.zorv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "I/O error: No such file or directory");
}

}  // namespace
}  // namespace zorv
