/*
 * Pins the exact text that to_string, debug_string and fmt give for the engine's error types, and
 * the conversions between those types. The two text tests build a table of produced and expected
 * strings and compare them pairwise, so changing a message means changing its row here. The
 * conversion tests follow a StorageError as it is wrapped into the error of a wider operation, and
 * a TableError or TransactionError on its way back to a StorageError. The tests share no state,
 * only two small helpers, and need no database or file.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/error.hpp"

namespace zorv {
namespace {

// The Internal class shows only in the debug form, as "classification: Internal"; to_string prints
// the bare name.
TypeName internal(std::string name) {
  return TypeName{TypeNameClass::Internal, std::move(name)};
}

// Both strings are owned and the text is produced while the table is being built, so every
// formatting call has run before the first comparison.
struct TextCase {
  std::string text;
  std::string expected;
};

TEST(ErrorTexts, EveryVariantPrintsItsMessage) {
  SourceLocation where{"src/app.cpp", 12, 7};
  // A StorageError inside a wider error prints its own message with no prefix, which is why the
  // PreviousIo sentence appears unchanged for three types. The large length is 3 * 2^30 + 1, one
  // byte over 3 GiB. TypeDefinitionChanged takes alignment before width but prints width first:
  // {1, 8} becomes "width=Some(8), alignment=1", and an empty width prints None.
  std::vector<TextCase> cases = {
      {to_string(StorageError::corrupted("Both commit slots are corrupted")),
       "DB corrupted: Both commit slots are corrupted"},
      {to_string(StorageError::value_too_large(3221225473u)),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {to_string(StorageError::io_errno(ENOENT)), "I/O error: No such file or directory"},
      {to_string(StorageError::previous_io()),
       "Previous I/O error occurred. Please close and re-open the database."},
      {to_string(StorageError::invalid_argument("key is not valid UTF-8")),
       "Invalid argument: key is not valid UTF-8"},
      {to_string(StorageError{StorageError::LockPoisoned{where}}),
       "Poisoned internal lock: src/app.cpp:12:7"},
      {to_string(
           TableError{TableError::TableTypeMismatch{"outbox", internal("u64"), internal("&str")}}),
       "outbox is of type Table<u64, &str>"},
      {to_string(TableError{TableError::TableIsMultimap{"t"}}), "t is a multimap table"},
      {to_string(TableError{TableError::TableIsNotMultimap{"t"}}), "t is not a multimap table"},
      {to_string(TableError{TableError::TypeDefinitionChanged{internal("u64"), 1, 8}}),
       "Current definition of u64 does not match stored definition (width=Some(8), alignment=1)"},
      {to_string(TableError{TableError::TypeDefinitionChanged{internal("&str"), 1, std::nullopt}}),
       "Current definition of &str does not match stored definition (width=None, alignment=1)"},
      {to_string(TableError{TableError::TableDoesNotExist{"meta"}}), "Table 'meta' does not exist"},
      {to_string(TableError{TableError::TableExists{"meta"}}), "Table 'meta' already exists"},
      {to_string(TableError{TableError::TableAlreadyOpen{"meta", where}}),
       "Table 'meta' already opened at: src/app.cpp:12:7"},
      {to_string(TableError{StorageError::previous_io()}),
       "Previous I/O error occurred. Please close and re-open the database."},
      {to_string(DatabaseError{DatabaseError::DatabaseAlreadyOpen{}}),
       "Database already open. Cannot acquire lock."},
      {to_string(DatabaseError{DatabaseError::RepairAborted{}}), "Database repair aborted."},
      {to_string(DatabaseError{DatabaseError::UpgradeRequired{1}}),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {to_string(DatabaseError{StorageError::previous_io()}),
       "Previous I/O error occurred. Please close and re-open the database."},
      {to_string(TransactionError{StorageError::corrupted("x")}), "DB corrupted: x"},
      {to_string(TransactionError{TransactionError::ReadTransactionStillInUse{}}),
       "Transaction still in use"},
      {to_string(CommitError{StorageError::value_too_large(5)}),
       "The value (length=5) being inserted exceeds the maximum of 3GiB"},
      {fmt::format("[{}]", DatabaseError{DatabaseError::RepairAborted{}}),
       "[Database repair aborted.]"},
  };
  // EXPECT keeps going after a mismatch, so one run shows every wrong row; the printed strings
  // tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ErrorTexts, DebugFormsNameVariantsAndFields) {
  // Here the wrapper does show: a nested storage error reads Storage(PreviousIo), where to_string
  // drops the outer type. Text is quoted and its inner quotes escaped, so a "b" comes out as
  // Corrupted("a \"b\""). Variants with several fields print them by name in braces, in the order
  // they are constructed.
  std::vector<TextCase> cases = {
      {debug_string(StorageError::corrupted("a \"b\"")), "Corrupted(\"a \\\"b\\\"\")"},
      {debug_string(StorageError::value_too_large(7)), "ValueTooLarge(7)"},
      {debug_string(StorageError::previous_io()), "PreviousIo"},
      {debug_string(StorageError::invalid_argument("key")), "InvalidArgument(\"key\")"},
      {debug_string(
           TableError{TableError::TableTypeMismatch{"t", internal("u64"), internal("&str")}}),
       "TableTypeMismatch { table: \"t\", key: TypeName { classification: Internal, name: "
       "\"u64\" }, value: TypeName { classification: Internal, name: \"&str\" } }"},
      {debug_string(TableError{TableError::TypeDefinitionChanged{internal("u64"), 1, 8}}),
       "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"u64\" }, "
       "alignment: 1, width: Some(8) }"},
      {debug_string(TableError{TableError::TableDoesNotExist{"m"}}), "TableDoesNotExist(\"m\")"},
      {debug_string(DatabaseError{DatabaseError::UpgradeRequired{1}}), "UpgradeRequired(1)"},
      {debug_string(DatabaseError{StorageError::previous_io()}), "Storage(PreviousIo)"},
      {debug_string(TransactionError{TransactionError::ReadTransactionStillInUse{}}),
       "ReadTransactionStillInUse(ReadTransaction)"},
      {debug_string(CommitError{StorageError::previous_io()}), "Storage(PreviousIo)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ErrorConversions, SystemAndAllocatorStateTables) {
  // A type mismatch is the caller's mistake on a user table, but on a system table it means that
  // the file is damaged.
  TableError mismatch{
      TableError::TableTypeMismatch{"allocator_state", internal("u64"), internal("&[u8]")}};
  StorageError system = system_table_error(mismatch);
  // Must stop the test on failure, since the next check dereferences what get_if returns for this
  // variant.
  ASSERT_TRUE(system.is<StorageError::Corrupted>());
  // The stored message holds the table error's full text behind a prefix, without "DB corrupted:
  // "; to_string adds that part, as the next check shows.
  EXPECT_EQ(system.get_if<StorageError::Corrupted>()->message,
            "Internal error. System table is corrupted: allocator_state is of type "
            "Table<u64, &[u8]>");
  EXPECT_EQ(to_string(system),
            "DB corrupted: Internal error. System table is corrupted: allocator_state is of type "
            "Table<u64, &[u8]>");

  // The allocator state conversion also yields Corrupted, but with a prefix of its own, so the
  // text tells which path produced it.
  EXPECT_EQ(to_string(allocator_state_error(TableError{TableError::TableExists{"x"}})),
            "DB corrupted: Unexpected TableError: Table 'x' already exists");

  // A storage failure passes through unchanged.
  StorageError io = system_table_error(TableError{StorageError::previous_io()});
  // Keeping the variant matters: reported as Corrupted, a failed disk would look like a damaged
  // file.
  EXPECT_TRUE(io.is<StorageError::PreviousIo>());
  EXPECT_TRUE(
      allocator_state_error(TableError{StorageError::io_errno(EIO)}).is<StorageError::Io>());
}

TEST(ErrorConversions, StorageErrorWrapsIntoEveryOperationError) {
  // Plays the part of a storage call that fails, the usual source of the errors being wrapped.
  auto fails = []() -> std::expected<int, StorageError> {
    return std::unexpected(StorageError::previous_io());
  };
  // Called on the spot, so `table` holds the result and not the lambda. Returning
  // unexpected(StorageError) from a function whose error is TableError compiles only while that
  // conversion is implicit; engine code written in this style would break if it became explicit.
  auto table = [&]() -> std::expected<int, TableError> {
    auto r = fails();
    if (!r) return std::unexpected(r.error());
    return *r;
  }();
  // Calling error() on an expected that holds a value is undefined, so the test must stop here if
  // the call succeeded.
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<TableError::Storage>());

  // The implicit conversion again, this time by plain initialisation. The round trip must return
  // the original storage error with nothing added to its text; txn is moved from afterwards and
  // not used again.
  TransactionError txn = StorageError::corrupted("c");
  EXPECT_EQ(to_string(std::move(txn).into_storage_error()), "DB corrupted: c");

  // Every poisoned lock reports the same place.
  EXPECT_EQ(to_string(StorageError::lock_poisoned()), to_string(StorageError::lock_poisoned()));
  // Only the prefix is fixed; the place after it may change without failing the test.
  EXPECT_TRUE(to_string(StorageError::lock_poisoned()).starts_with("Poisoned internal lock: "));
}

// This variant has no storage error inside to hand back, so the conversion ends the process
// instead of inventing one. GoogleTest runs suites named *DeathTest before the others.
TEST(ErrorConversionsDeathTest, ReadTransactionStillInUseIsNotAStorageError) {
  // The block runs in a child process, so its death leaves the test program alive. The last
  // argument is a pattern looked for in the child's stderr, so the variant's name has to appear
  // there.
  EXPECT_DEATH(
      {
        TransactionError e{TransactionError::ReadTransactionStillInUse{}};
        (void)std::move(e).into_storage_error();
      },
      "ReadTransactionStillInUse");
}

}  // namespace
}  // namespace zorv
