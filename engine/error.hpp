#pragma once

// Errors of the storage engine.
//
// Every failure a caller can act on is a value of one of five types: `StorageError` (I/O and
// integrity of the file) and four wrappers that add the failures of one kind of operation:
// `TableError` (opening tables), `DatabaseError` (opening the database), `TransactionError`
// (starting transactions) and `CommitError` (committing and aborting). Each has a text form
// (`to_string`, also through fmt) which the local store passes on to the program's replies, and a
// debug form (`debug_string`) that names the variant and its fields.
//
// Broken internal invariants are not errors: they go through `internal_error`, which logs and
// aborts.
//
// Typical use:
//   std::expected<Bytes, StorageError> read(...);
//   return std::unexpected(StorageError::corrupted("bad page"));
//   std::expected<void, TableError> open(...) { ... return std::unexpected(storage_error); }
// The wrappers convert implicitly from `StorageError` (their `Storage` variant) and from each of
// their own variant structs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace zorv {

// A place in the source: file, line and column. Written "file:line:column".
struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static SourceLocation current(std::source_location loc = std::source_location::current());
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};
std::string to_string(const SourceLocation& location);

// Logs `message` with the place it was raised and aborts the process. For broken internal
// invariants only; damaged file content must be reported as `StorageError::Corrupted`.
[[noreturn]] void internal_error(std::string_view message,
                                 std::source_location loc = std::source_location::current());

// Aborts through `internal_error` when `condition` is false.
inline void engine_assert(bool condition, std::string_view message,
                          std::source_location loc = std::source_location::current()) {
  if (!condition) internal_error(message, loc);
}

// Who defines a stored key or value type. Stored as one byte (classification + 1) inside table
// definitions; engine/types.hpp holds the byte form and the type descriptors.
enum class TypeNameClass : std::uint8_t { Internal = 0, UserDefined = 1 };

// The stored name of a key or value type. It lives here because `TableError` carries it.
struct TypeName {
  TypeNameClass classification = TypeNameClass::Internal;
  std::string name;

  friend bool operator==(const TypeName&, const TypeName&) = default;
};
std::string debug_string(TypeNameClass classification);  // "Internal" / "UserDefined"
std::string debug_string(const TypeName& type_name);  // TypeName { classification: .., name: ".." }

// A failure of the operating system's file interface: its code and its own text.
struct IoError {
  std::error_code code;
  std::string message;  // the platform's text for `code`, or a more precise one

  friend bool operator==(const IoError& a, const IoError& b) { return a.code == b.code; }
};
IoError io_error_from_errno(int errno_value);
// An I/O failure that has no errno, e.g. a short read at the end of the file.
IoError io_error_with_message(std::errc code, std::string message);

struct StorageError {
  struct Corrupted {
    std::string message;
  };
  struct ValueTooLarge {
    std::uint64_t len = 0;
  };
  struct Io {
    IoError error;
  };
  struct PreviousIo {};
  struct LockPoisoned {
    SourceLocation location;
  };
  // The caller passed something no table can hold (text that is not UTF-8); nothing was written.
  struct InvalidArgument {
    std::string message;
  };
  using Kind =
      std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned, InvalidArgument>;

  Kind kind;

  static StorageError corrupted(std::string message) { return {Corrupted{std::move(message)}}; }
  static StorageError value_too_large(std::uint64_t len) { return {ValueTooLarge{len}}; }
  static StorageError io(IoError error) { return {Io{std::move(error)}}; }
  static StorageError io_errno(int errno_value) { return io(io_error_from_errno(errno_value)); }
  static StorageError previous_io() { return {PreviousIo{}}; }
  static StorageError invalid_argument(std::string message) {
    return {InvalidArgument{std::move(message)}};
  }
  // Every poisoned lock is reported with the same location: the one place that builds this error.
  static StorageError lock_poisoned();

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&kind);
  }
};

struct TableError {
  struct TableTypeMismatch {
    std::string table;
    TypeName key;
    TypeName value;
  };
  struct TableIsMultimap {
    std::string table;
  };
  struct TableIsNotMultimap {
    std::string table;
  };
  struct TypeDefinitionChanged {
    TypeName name;
    std::uint64_t alignment = 0;
    std::optional<std::uint64_t> width;
  };
  struct TableDoesNotExist {
    std::string table;
  };
  struct TableExists {
    std::string table;
  };
  struct TableAlreadyOpen {
    std::string table;
    SourceLocation location;  // where the table was first opened
  };
  struct Storage {
    StorageError error;
  };
  using Kind =
      std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap, TypeDefinitionChanged,
                   TableDoesNotExist, TableExists, TableAlreadyOpen, Storage>;

  Kind kind;

  TableError(StorageError error) : kind(Storage{std::move(error)}) {}
  template <class V>
  requires std::constructible_from<Kind, V> TableError(V variant) : kind(std::move(variant)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&kind);
  }
};

struct DatabaseError {
  struct DatabaseAlreadyOpen {};
  struct RepairAborted {};
  struct UpgradeRequired {
    std::uint8_t version = 0;  // the file's version byte
  };
  struct Storage {
    StorageError error;
  };
  using Kind = std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage>;

  Kind kind;

  DatabaseError(StorageError error) : kind(Storage{std::move(error)}) {}
  template <class V>
  requires std::constructible_from<Kind, V> DatabaseError(V variant) : kind(std::move(variant)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&kind);
  }
};

struct TransactionError {
  struct Storage {
    StorageError error;
  };
  struct ReadTransactionStillInUse {
    // Keeps the read transaction that is still alive; opaque at this level.
    std::shared_ptr<void> transaction;
  };
  using Kind = std::variant<Storage, ReadTransactionStillInUse>;

  Kind kind;

  TransactionError(StorageError error) : kind(Storage{std::move(error)}) {}
  template <class V>
  requires std::constructible_from<Kind, V> TransactionError(V variant)
      : kind(std::move(variant)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&kind);
  }

  // The `StorageError` inside; only where `ReadTransactionStillInUse` cannot arise (meeting it is
  // an internal error).
  StorageError into_storage_error() &&;
};

struct CommitError {
  struct Storage {
    StorageError error;
  };
  using Kind = std::variant<Storage>;

  Kind kind;

  CommitError(StorageError error) : kind(Storage{std::move(error)}) {}
  CommitError(Storage variant) : kind(std::move(variant)) {}

  const StorageError& storage_error() const { return std::get<Storage>(kind).error; }
};

// Text forms (the system's own messages).
std::string to_string(const StorageError& error);
std::string to_string(const TableError& error);
std::string to_string(const DatabaseError& error);
std::string to_string(const TransactionError& error);
std::string to_string(const CommitError& error);

// Debug forms: variant name, then named fields in braces or data in parentheses.
std::string debug_string(const StorageError& error);
std::string debug_string(const TableError& error);
std::string debug_string(const DatabaseError& error);
std::string debug_string(const TransactionError& error);
std::string debug_string(const CommitError& error);

// Where the engine opens one of its own system tables: `Storage`(e) gives e; any other error
// becomes `Corrupted` "Internal error. System table is corrupted: <text>".
StorageError system_table_error(TableError error);
// The same for the `allocator_state` table, with "Unexpected TableError".
StorageError allocator_state_error(TableError error);

}  // namespace zorv

// fmt prints the text form.
template <class E>
requires(std::same_as<E, zorv::StorageError> || std::same_as<E, zorv::TableError> ||
         std::same_as<E, zorv::DatabaseError> || std::same_as<E, zorv::TransactionError> ||
         std::same_as<E, zorv::CommitError>) struct fmt::formatter<E>
    : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const E& error, FormatContext& ctx) const {
    std::string text = zorv::to_string(error);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
