#pragma once
// A thin RAII layer over the SQLite C API: one move-only class per C handle.
// Every failure comes back as a Result whose text is SQLite's own message for
// the connection (for example "UNIQUE constraint failed: rows.id" or
// "database is locked"). Values always travel as bound parameters; nothing is
// ever formatted into SQL text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace base::sqlite {

// A failure for want of room (a full disk or quota, a file-size limit) opens
// its text with this, the one cause a listener can mend: SQLite itself says
// only "database or disk is full" or "disk I/O error".
inline constexpr std::string_view kNoSpaceText = "нет места на диске";
inline bool is_no_space_error(std::string_view text) { return text.starts_with(kNoSpaceText); }

enum class OpenMode {
  ReadWriteCreate,  // create the file when missing
  ReadWrite,        // the file must exist
  ReadOnly,
};

enum class ColumnType { Integer, Real, Text, Blob, Null };
// "Integer", "Real", "Text", "Blob", "Null"
std::string_view to_string(ColumnType type);

// A value bound as a blob (a std::vector<std::uint8_t> binds as one too).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

class Statement;

// A view of the row a Statement stands on; valid until the next step.
class Row {
 public:
  int column_count() const;
  std::string column_name(int index) const;
  ColumnType type(int index) const;
  bool is_null(int index) const { return type(index) == ColumnType::Null; }

  // Raw access with SQLite's own conversions (NULL reads as 0 or empty).
  std::int64_t int64(int index) const;
  double real(int index) const;
  std::string_view text(int index) const;
  std::span<const std::uint8_t> blob(int index) const;

  // Checked access: the column's type must fit T, else an error text such as
  // "Invalid column type Text at index: 0, name: version". T is one of
  // std::string (valid UTF-8 text), std::int64_t, std::int32_t,
  // std::uint32_t, std::uint64_t, double, bool, std::vector<std::uint8_t>
  // (a blob) or std::optional of those (NULL gives nullopt).
  template <class T>
  Result<T> get(int index) const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<std::int64_t> checked_int64(int index) const;
  Result<double> checked_real(int index) const;
  Result<std::string> checked_text(int index) const;
  Result<std::vector<std::uint8_t>> checked_blob(int index) const;
  Error out_of_range(int index, std::int64_t value) const;
  sqlite3_stmt* stmt_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1, as in SQL ("?1").
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::uint64_t value);  // fails above INT64_MAX
  Result<void> bind(int index, double value);
  Result<void> bind(int index, Blob value);
  Result<void> bind(int index, const std::vector<std::uint8_t>& bytes) {
    return bind(index, Blob{bytes});
  }
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) < 8)
  Result<void> bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Result<void> bind(int index, float value) { return bind(index, static_cast<double>(value)); }
  Result<void> bind(int index, long long value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, unsigned long long value) {
    return bind(index, static_cast<std::uint64_t>(value));
  }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, … in order.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    Result<void> r;
    int index = 0;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();
  // Back to the start so the statement can run again; bindings stay.
  void reset();
  void clear_bindings();

  Row row() const { return Row(stmt_); }

  // Runs to completion; the number of rows changed.
  Result<std::int64_t> execute();

  // The first row read by `read` (Result<T>(const Row&)), or nullopt when the
  // query gives no row. Further rows are not read.
  template <class F>
  auto query_one(F&& read) -> Result<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    auto has = step();
    if (!has) return fail(std::move(has.error()));
    if (!*has) {
      reset();
      return std::optional<T>();
    }
    auto value = read(row());
    reset();
    if (!value) return fail(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  // Calls `each` (Result<void>(const Row&)) for every row; stops at the first
  // failure.
  template <class F>
  Result<void> for_each(F&& each) {
    for (;;) {
      auto has = step();
      if (!has) return fail(std::move(has.error()));
      if (!*has) break;
      if (auto r = each(row()); !r) {
        reset();
        return r;
      }
    }
    reset();
    return ok();
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens `path` without SQLite's internal mutex: a connection is used by one
  // thread at a time. The error text is SQLite's (e.g. "unable to open
  // database file").
  static Result<Connection> open(const std::filesystem::path& path,
                                 OpenMode mode = OpenMode::ReadWriteCreate);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long a statement waits for another connection's lock before it fails
  // with "database is locked".
  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs a batch of statements separated by ";" without parameters.
  Result<void> exec(std::string_view batch);

  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds the arguments to ?1, ?2, … and runs to completion; the
  // number of rows changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return fail(std::move(b.error()));
    return st->execute();
  }

  template <class F, class... Args>
  auto query_one(std::string_view sql, F&& read, const Args&... args)
      -> decltype(std::declval<Statement&>().query_one(read)) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return fail(std::move(b.error()));
    return st->query_one(read);
  }

  template <class F, class... Args>
  Result<void> for_each(std::string_view sql, F&& each, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st.error()));
    if (auto b = st->bind_all(args...); !b) return b;
    return st->for_each(each);
  }

  // "PRAGMA user_version" read as an unsigned 32-bit number; a negative stored
  // value fails as out of range.
  Result<std::uint32_t> user_version();
  Result<void> set_user_version(std::int32_t version);

  // Folds the write-ahead log into the database file and empties it
  // (wal_checkpoint(TRUNCATE)), so the file alone holds every commit; an
  // error when another connection kept it from finishing within the busy
  // timeout. Nothing to do for a database without a log.
  Result<void> checkpoint();

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // False while a transaction is open.
  bool is_autocommit() const;

  // SQLite's text for the latest failure on this connection.
  std::string error_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class TransactionKind { Deferred, Immediate, Exclusive };

// "BEGIN …" on construction; rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn,
                                   TransactionKind kind = TransactionKind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Connection& connection() const { return *conn_; }
  Connection* operator->() const { return conn_; }

  // A failed commit leaves the transaction open; destruction then rolls it
  // back.
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool active_ = true;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool always_false = false;
}  // namespace detail

template <class T>
Result<T> Row::get(int index) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(index)) return T();
    auto v = get<typename T::value_type>(index);
    if (!v) return fail(std::move(v.error()));
    return T(std::move(*v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return checked_text(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return checked_blob(index);
  } else if constexpr (std::is_same_v<T, double>) {
    return checked_real(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = checked_int64(index);
    if (!v) return fail(std::move(v.error()));
    return *v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = checked_int64(index);
    if (!v) return fail(std::move(v.error()));
    if (!std::in_range<T>(*v)) return out_of_range(index, *v);
    return static_cast<T>(*v);
  } else {
    static_assert(detail::always_false<T>, "no column conversion for this type");
  }
}

}  // namespace base::sqlite
