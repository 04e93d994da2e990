/*
 * Builds the engine's error values and renders them in two forms: a message for people and a debug
 * form that shows variant and fields. Each rendering function dispatches on the held variant,
 * mostly through `std::visit` with a set of lambdas, and a wrapper that holds a `StorageError`
 * passes it to the `StorageError` overload. The message of a storage failure therefore reads the
 * same through whichever wrapper carries it, while the debug form adds a `Storage(...)` layer. The
 * last two functions go the other way and flatten a `TableError` into a `StorageError`.
 */
#include "engine/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorv {

namespace {

// Merges several lambdas into one callable: it inherits from each and pulls their call operators
// into one overload set. None of the visits below has a catch-all lambda, so adding a variant
// alternative without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braced list, since a lambda's type has no name to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A string in debug form: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  // For example, the four characters a, quote, b, newline come out as "a\"b\n", outer quotes
  // included.
  std::string out = "\"";
  // The loop variable is unsigned on purpose: with a signed char, bytes from 0x80 up would be
  // negative, pass the `c < 0x20` test and be escaped. As it is, multi-byte UTF-8 text goes
  // through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Gives, for example, Location { file: "a.cpp", line: 7, col: 3 }. The field is labelled `col`
// here although the member is `column`.
std::string debug_location(const SourceLocation& location) {
  return fmt::format("Location {{ file: {}, line: {}, col: {} }}", quoted(location.file),
                     location.line, location.column);
}

// Yields "Some(8)" or "None". The plain message for `TypeDefinitionChanged` uses it too, so this
// notation also shows up outside the debug forms.
std::string debug_optional(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// The default argument in the declaration is evaluated where the call is written, so calling it
// without arguments records the caller's place and not this one.
SourceLocation SourceLocation::current(std::source_location loc) {
  return SourceLocation{loc.file_name(), static_cast<std::uint32_t>(loc.line()),
                        static_cast<std::uint32_t>(loc.column())};
}

std::string to_string(const SourceLocation& location) {
  return fmt::format("{}:{}:{}", location.file, location.line, location.column);
}

// The message need not end in a null byte, so its length is passed with `%.*s`. `abort` is not
// bound to flush open streams, hence the flush before it, and it runs no destructors, so nothing
// is closed in an orderly way.
void internal_error(std::string_view message, std::source_location loc) {
  std::fprintf(stderr, "zorv internal error at %s:%u: %.*s\n", loc.file_name(),
               static_cast<unsigned>(loc.line()), static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

std::string debug_string(TypeNameClass classification) {
  switch (classification) {
    case TypeNameClass::Internal:
      return "Internal";
    case TypeNameClass::UserDefined:
      return "UserDefined";
  }
  // Reached only by a value outside the enumerators, such as a byte cast to the enum: 7 gives
  // "TypeNameClass(7)". Leaving out a `default` lets the compiler warn when a new enumerator is
  // not handled above.
  return fmt::format("TypeNameClass({})", static_cast<unsigned>(classification));
}

std::string debug_string(const TypeName& type_name) {
  return fmt::format("TypeName {{ classification: {}, name: {} }}",
                     debug_string(type_name.classification), quoted(type_name.name));
}

// The caller passes `errno` as a value, so it must read it before another call can overwrite it.
IoError io_error_from_errno(int errno_value) {
  std::error_code code(errno_value, std::system_category());
  return IoError{code, code.message()};
}

// The code gets the generic category, whereas `io_error_from_errno` uses the system category.
// `IoError` equality compares category as well as number, so an EIO built there and a
// `std::errc::io_error` built here are not equal, though both print the same number.
IoError io_error_with_message(std::errc code, std::string message) {
  return IoError{std::make_error_code(code), std::move(message)};
}

StorageError StorageError::lock_poisoned() {
  return {LockPoisoned{SourceLocation::current()}};
}

// Callable only on an rvalue because it moves the error out and leaves the object spent. No return
// is needed after `internal_error`, which does not come back.
StorageError TransactionError::into_storage_error() && {
  if (auto* storage = std::get_if<Storage>(&kind)) return std::move(storage->error);
  internal_error("ReadTransactionStillInUse where no read transaction can be in use");
}

std::string to_string(const StorageError& error) {
  return std::visit(
      Overloaded{
          [](const StorageError::Corrupted& e) {
            return fmt::format("DB corrupted: {}", e.message);
          },
          [](const StorageError::ValueTooLarge& e) {
            // The limit in the text is a constant; the length is only reported here, not compared
            // with it.
            return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB",
                               e.len, 3);
          },
          [](const StorageError::Io& e) { return fmt::format("I/O error: {}", e.error.message); },
          [](const StorageError::PreviousIo&) {
            // Every lambda of one visit must return the same type, so a bare literal is wrapped in
            // `std::string`; returning a `const char*` here would not compile.
            return std::string(
                "Previous I/O error occurred. Please close and re-open the database.");
          },
          [](const StorageError::LockPoisoned& e) {
            return fmt::format("Poisoned internal lock: {}", to_string(e.location));
          },
          [](const StorageError::InvalidArgument& e) {
            return fmt::format("Invalid argument: {}", e.message);
          },
      },
      error.kind);
}

std::string to_string(const TableError& error) {
  using E = TableError;
  return std::visit(
      Overloaded{
          [](const E::TableTypeMismatch& e) {
            // Prints the type names without their classification, so an internal and a
            // user-defined type of the same name look alike here. The debug form tells them apart.
            return fmt::format("{} is of type Table<{}, {}>", e.table, e.key.name, e.value.name);
          },
          [](const E::TableIsMultimap& e) {
            return fmt::format("{} is a multimap table", e.table);
          },
          [](const E::TableIsNotMultimap& e) {
            return fmt::format("{} is not a multimap table", e.table);
          },
          [](const E::TypeDefinitionChanged& e) {
            // For type T with width 8 and alignment 1 the bracket reads (width=Some(8),
            // alignment=1); a type without a fixed width shows width=None.
            return fmt::format(
                "Current definition of {} does not match stored definition (width={}, "
                "alignment={})",
                e.name.name, debug_optional(e.width), e.alignment);
          },
          [](const E::TableDoesNotExist& e) {
            return fmt::format("Table '{}' does not exist", e.table);
          },
          [](const E::TableExists& e) { return fmt::format("Table '{}' already exists", e.table); },
          [](const E::TableAlreadyOpen& e) {
            return fmt::format("Table '{}' already opened at: {}", e.table, to_string(e.location));
          },
          [](const E::Storage& e) { return to_string(e.error); },
      },
      error.kind);
}

std::string to_string(const DatabaseError& error) {
  using E = DatabaseError;
  return std::visit(
      Overloaded{
          [](const E::DatabaseAlreadyOpen&) {
            return std::string("Database already open. Cannot acquire lock.");
          },
          [](const E::RepairAborted&) { return std::string("Database repair aborted."); },
          [](const E::UpgradeRequired& e) {
            return fmt::format(
                "Manual upgrade required. Expected file format version {}, but file is version {}",
                2, static_cast<unsigned>(e.version));
          },
          [](const E::Storage& e) { return to_string(e.error); },
      },
      error.kind);
}

std::string to_string(const TransactionError& error) {
  using E = TransactionError;
  return std::visit(Overloaded{
                        [](const E::Storage& e) { return to_string(e.error); },
                        [](const E::ReadTransactionStillInUse&) {
                          return std::string("Transaction still in use");
                        },
                    },
                    error.kind);
}

// `CommitError` has a single variant, so it is unpacked without a visit. A second variant would
// make `storage_error` throw when that one is held, so this function and the debug form would both
// have to change.
std::string to_string(const CommitError& error) {
  return to_string(error.storage_error());
}

std::string debug_string(const StorageError& error) {
  return std::visit(Overloaded{
                        [](const StorageError::Corrupted& e) {
                          return fmt::format("Corrupted({})", quoted(e.message));
                        },
                        [](const StorageError::ValueTooLarge& e) {
                          return fmt::format("ValueTooLarge({})", e.len);
                        },
                        [](const StorageError::Io& e) {
                          // The label `Os` is used for every I/O error, including those from
                          // `io_error_with_message`, whose text is the engine's own. A missing
                          // file gives code 2 with the platform's text in quotes.
                          return fmt::format("Io(Os {{ code: {}, message: {} }})",
                                             e.error.code.value(), quoted(e.error.message));
                        },
                        [](const StorageError::PreviousIo&) { return std::string("PreviousIo"); },
                        [](const StorageError::LockPoisoned& e) {
                          return fmt::format("LockPoisoned({})", debug_location(e.location));
                        },
                        [](const StorageError::InvalidArgument& e) {
                          return fmt::format("InvalidArgument({})", quoted(e.message));
                        },
                    },
                    error.kind);
}

std::string debug_string(const TableError& error) {
  using E = TableError;
  return std::visit(
      Overloaded{
          [](const E::TableTypeMismatch& e) {
            return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}",
                               quoted(e.table), debug_string(e.key), debug_string(e.value));
          },
          [](const E::TableIsMultimap& e) {
            return fmt::format("TableIsMultimap({})", quoted(e.table));
          },
          [](const E::TableIsNotMultimap& e) {
            return fmt::format("TableIsNotMultimap({})", quoted(e.table));
          },
          [](const E::TypeDefinitionChanged& e) {
            // The order is name, alignment, width, whereas the plain message puts width first.
            return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}",
                               debug_string(e.name), e.alignment, debug_optional(e.width));
          },
          [](const E::TableDoesNotExist& e) {
            return fmt::format("TableDoesNotExist({})", quoted(e.table));
          },
          [](const E::TableExists& e) { return fmt::format("TableExists({})", quoted(e.table)); },
          [](const E::TableAlreadyOpen& e) {
            return fmt::format("TableAlreadyOpen({}, {})", quoted(e.table),
                               debug_location(e.location));
          },
          [](const E::Storage& e) { return fmt::format("Storage({})", debug_string(e.error)); },
      },
      error.kind);
}

std::string debug_string(const DatabaseError& error) {
  using E = DatabaseError;
  return std::visit(
      Overloaded{
          [](const E::DatabaseAlreadyOpen&) { return std::string("DatabaseAlreadyOpen"); },
          [](const E::RepairAborted&) { return std::string("RepairAborted"); },
          [](const E::UpgradeRequired& e) {
            return fmt::format("UpgradeRequired({})", static_cast<unsigned>(e.version));
          },
          [](const E::Storage& e) { return fmt::format("Storage({})", debug_string(e.error)); },
      },
      error.kind);
}

std::string debug_string(const TransactionError& error) {
  using E = TransactionError;
  return std::visit(
      Overloaded{
          [](const E::Storage& e) { return fmt::format("Storage({})", debug_string(e.error)); },
          [](const E::ReadTransactionStillInUse&) {
            // A fixed text, because the transaction is held as a `shared_ptr<void>` and has
            // nothing printable at this level.
            return std::string("ReadTransactionStillInUse(ReadTransaction)");
          },
      },
      error.kind);
}

std::string debug_string(const CommitError& error) {
  return fmt::format("Storage({})", debug_string(error.storage_error()));
}

namespace {

// A wrapped storage error is moved out unchanged, so an I/O failure stays an I/O failure and is
// not mistaken for damage. Any other variant becomes `Corrupted`: `TableDoesNotExist` for table x
// with the prefix "Unexpected TableError" gives the message "Unexpected TableError: Table 'x' does
// not exist".
StorageError wrap_table_error(TableError error, std::string_view prefix) {
  if (auto* storage = std::get_if<TableError::Storage>(&error.kind)) {
    return std::move(storage->error);
  }
  return StorageError::corrupted(fmt::format("{}: {}", prefix, to_string(error)));
}

}  // namespace

StorageError system_table_error(TableError error) {
  return wrap_table_error(std::move(error), "Internal error. System table is corrupted");
}

StorageError allocator_state_error(TableError error) {
  return wrap_table_error(std::move(error), "Unexpected TableError");
}

}  // namespace zorv
