/*
 * Wraps SQLite connections, statements, rows and transactions in owning types that return errors
 * as results. A connection prepares a statement, values are bound to it, and each step makes a row
 * available for reading. Destructors finalize statements, close connections and roll back
 * transactions left open. Connections are opened without SQLite's own locking, so one connection
 * and its statements must not be used by two threads at once.
 */
#include "base/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "base/text.hpp"

namespace base::sqlite {

namespace {

// The text of the failure `db` last reported (or `message`, when the call
// gave its own), named as no room when that was the cause.
std::string failure_text(sqlite3* db, const char* message = nullptr) {
  // SQLite keeps the failed write's errno only now and then: the last
  // failing system call's is still in errno right after the call.
  const int failed_call = errno;
  std::string text = message ? message : sqlite3_errmsg(db);
  // The low byte of an extended code is its primary code: a failed write, 778, becomes 10,
  // SQLITE_IOERR.
  const int code = sqlite3_extended_errcode(db) & 0xff;
  // A file-size limit (EFBIG) leaves no room for the write just as a full
  // disk does.
  auto no_room = [](int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; };
  // SQLite reports a full disk directly or as an I/O error. In the second case either errno source
  // may hold the cause, so both are tried.
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && (no_room(sqlite3_system_errno(db)) || no_room(failed_call)))) {
    return fmt::format("{} ({})", kNoSpaceText, text);
  }
  return text;
}

}  // namespace

std::string_view to_string(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // SQLite returns null when it has no name to give, and a std::string must not be built from
  // null.
  return name ? name : "";
}

ColumnType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Row::int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Row::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Row::text(int index) const {
  // The text must be fetched before its length, since fetching can convert the column and the
  // length then counts the converted bytes. The view lasts until the statement is stepped, reset
  // or finalized, or the column is converted again.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::span<const std::uint8_t> Row::blob(int index) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  // SQLite gives a null pointer for an empty blob as well as for NULL; type() tells the two apart.
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

namespace {
Error invalid_type(const Row& row, int index) {
  // The index is checked first, because the type and name in the second message mean something
  // just for a column that exists.
  if (index < 0 || index >= row.column_count()) {
    return fail(fmt::format("Invalid column index: {}", index));
  }
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}", to_string(row.type(index)),
                          index, row.column_name(index)));
}
}  // namespace

Error Row::out_of_range(int index, std::int64_t value) const {
  return fail(fmt::format("Integer {} out of range at index {}", value, index));
}

Result<std::int64_t> Row::checked_int64(int index) const {
  // SQLite would convert other types without complaint, for example the text abc to 0, so the type
  // is checked before the read.
  if (index < 0 || index >= column_count() || type(index) != ColumnType::Integer) {
    return invalid_type(*this, index);
  }
  return int64(index);
}

Result<double> Row::checked_real(int index) const {
  if (index >= 0 && index < column_count()) {
    auto t = type(index);
    // Integers are accepted too, since a whole number may be stored as one and converts to a
    // double.
    if (t == ColumnType::Real || t == ColumnType::Integer) return real(index);
  }
  return invalid_type(*this, index);
}

Result<std::string> Row::checked_text(int index) const {
  if (index < 0 || index >= column_count() || type(index) != ColumnType::Text) {
    return invalid_type(*this, index);
  }
  std::string_view t = text(index);
  // SQLite does not check that stored text is valid UTF-8, so it is checked before it leaves as a
  // string.
  if (auto valid = text::check_utf8(t); !valid) {
    return fail(fmt::format("Conversion error from type Text at index: {}, {}", index, valid.error()));
  }
  return std::string(t);
}

Result<std::vector<std::uint8_t>> Row::checked_blob(int index) const {
  if (index < 0 || index >= column_count() || type(index) != ColumnType::Blob) {
    return invalid_type(*this, index);
  }
  auto b = blob(index);
  // The copy lets the result outlive the next step, unlike the span from blob().
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak.
    // Finalizing null does nothing, so moved-from objects are fine here and in the destructor.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return ok();
  return fail(sqlite3_errmsg(db_));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the
  // call. Parameters count from 1, while the columns of a row count from 0.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::uint64_t value) {
  // SQLite integers are signed 64-bit. 9223372036854775808 is refused here, as the cast would
  // otherwise store it as a negative number.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fmt::format("integer {} is too large for SQLite (parameter {})", value, index));
  }
  return bind(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, Blob value) {
  // A null data pointer would bind NULL; an empty blob must stay a blob.
  static const std::uint8_t empty = 0;
  const void* data = value.bytes.empty() ? &empty : value.bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// True means that a row is ready, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is built before the reset, because another SQLite call could change errno and the
  // connection's last error.
  std::string message = failure_text(db_);
  sqlite3_reset(stmt_);
  return fail(std::move(message));
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

Result<std::int64_t> Statement::execute() {
  // Rows are stepped over and discarded until the statement is done.
  for (;;) {
    auto has = step();
    if (!has) return fail(std::move(has.error()));
    if (!*has) break;
  }
  // The reset lets the statement run again; its bindings stay until they are replaced or cleared.
  // The count returned is that of the connection's latest INSERT, UPDATE or DELETE, so it says
  // nothing about a statement of another kind.
  reset();
  return sqlite3_changes64(db_);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  // A FIFO or a device in a database's place would hold the first read for
  // ever, or hand out what no database holds.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A path that cannot be examined, such as a file that does not exist yet, does not get here:
    // the open below creates it or reports the failure.
    return fail(fmt::format("{}: not a regular file", path.string()));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the handle carries the detailed
    // message. Without one, the result code is all there is.
    std::string message = db ? failure_text(db) : sqlite3_errstr(rc);
    // A handle from a failed open must still be closed; closing null does nothing.
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// The v2 close puts off the real closing until outstanding statements are finalized, so a
// Statement may be destroyed after its Connection.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int, so longer waits are cut to 2147483647 ms, about 24.8 days, instead of
  // overflowing.
  auto ms = std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max());
  if (sqlite3_busy_timeout(db_, static_cast<int>(ms)) != SQLITE_OK) return fail(error_message());
  return ok();
}

Result<void> Connection::exec(std::string_view batch) {
  // sqlite3_exec wants a terminated string.
  std::string sql(batch);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return ok();
  // The text is copied into a string before the buffer that SQLite allocated for it is freed.
  std::string message = failure_text(db_, err);
  sqlite3_free(err);
  return fail(std::move(message));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(error_message());
  // Text holding just blanks or comments prepares without an error but yields no statement.
  if (!stmt) return fail("statement is empty");
  // Ownership is taken at once, so the early return below finalizes the statement.
  Statement st(db_, stmt);
  // A second statement in the text would silently never run.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  // A closing semicolon and blanks may follow: "SELECT 1; " passes and "SELECT 1; SELECT 2" is
  // refused. So is a comment after the semicolon.
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') {
      return fail("Multiple statements provided");
    }
  }
  return st;
}

Result<std::uint32_t> Connection::user_version() {
  auto v = query_one("PRAGMA user_version", [](const Row& r) { return r.get<std::uint32_t>(0); });
  if (!v) return fail(std::move(v.error()));
  // The outer result tells whether the query worked, the inner optional whether there was a row;
  // no row counts as version 0.
  return v->value_or(0);
}

Result<void> Connection::checkpoint() {
  // Truncate mode waits for other users of the log as the busy timeout allows, copies the log into
  // the database and cuts the log file to zero length. The null name covers all attached
  // databases.
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_OK) return ok();
  if (rc == SQLITE_BUSY) return fail("the write-ahead log is still in use by another connection");
  return fail(error_message());
}

Result<void> Connection::set_user_version(std::int32_t version) {
  // PRAGMA takes no parameters; the value is a number we format ourselves.
  return exec(fmt::format("PRAGMA user_version={}", version));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, TransactionKind kind) {
  // Immediate takes the write lock at the start, so a conflict shows up here. Deferred takes no
  // lock until the first access, so a later write can still fail as busy.
  const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  if (auto r = conn.exec(sql); !r) return fail(std::move(r.error()));
  return Transaction(conn);
}

// The moved-from object becomes inactive, so its destructor does not roll back. The connection is
// held by pointer and must stay in place while the transaction is open.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  // Some failures, such as a full disk, can make SQLite roll back by itself. The connection is
  // then back in autocommit mode, and another ROLLBACK would be an error.
  if (active_ && !conn_->is_autocommit()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!active_) return fail("transaction is no longer active");
  // After a failed COMMIT the transaction stays active: the caller can try again, for instance
  // when the database was busy, or let the destructor roll back.
  if (auto r = conn_->exec("COMMIT"); !r) return r;
  active_ = false;
  return ok();
}

Result<void> Transaction::rollback() {
  if (!active_) return fail("transaction is no longer active");
  // Cleared before the ROLLBACK runs, so the destructor makes no second attempt if it fails.
  active_ = false;
  if (conn_->is_autocommit()) return ok();
  return conn_->exec("ROLLBACK");
}

}  // namespace base::sqlite
