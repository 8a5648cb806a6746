/*
 * Wraps SQLite handles in move-only owners: Connection opens databases, runs plain SQL and
 * prepares statements, and Statement binds parameters, steps through rows and reads columns.
 * prepare() marks a statement as writing when its first keyword names a change and SQLite does not
 * report it as read-only. step() then issues BEGIN while the connection is in autocommit, so
 * writes gather into one transaction until commit(). Every failure becomes a DatabaseError
 * carrying SQLite's message.
 */
#include "index_store/db.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "core/errors.h"

namespace kelo::index_store {

namespace db_detail {

[[noreturn]] void throw_db_error(sqlite3* db, int rc) {
  // A failed open can leave no handle, and in that case the text comes from the result code alone.
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DatabaseError(text ? text : sqlite3_errstr(rc));
}

// Whether a statement changes rows, judged by its first keyword: only those open the
// implicit transaction, so pragmas, schema work and VACUUM keep running outside one.
bool is_data_change(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  // WITH is listed too, but prepare() also requires SQLite to report the statement as not
  // read-only, so "WITH x AS (...) SELECT" opens no transaction. "  insert into" reads as INSERT
  // and does open one.
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" || word == "WITH";
}

void exec_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied before it is freed, and the result code's text is used when SQLite
    // gave no message.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DatabaseError(text);
  }
}

void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw_db_error(db, rc);
}

}  // namespace db_detail

using db_detail::throw_db_error;

// ---- Connection ----

Connection Connection::open(const std::string& path, int busy_timeout_ms, Mode mode) {
  // NOMUTEX turns off SQLite's per-connection locking, so each connection must be used by one
  // thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == Mode::ReadWriteCreate) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may return a handle even when opening fails; it is closed here so that it does not
    // leak.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DatabaseError(text);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return Connection(db);
}

// The moved-from object holds null, so its destructor and close() do nothing.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (!db_) return;
  // close_v2 defers the close until unfinalised statements go; an open transaction is
  // rolled back by SQLite itself.
  sqlite3_close_v2(db_);
  // Setting the pointer to null is what makes a second close() return at once.
  db_ = nullptr;
}

void Connection::exec(const char* sql) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.");
  db_detail::exec_sql(db_, sql);
}

Statement Connection::prepare(std::string_view sql) {
  if (!db_) throw DatabaseError("Cannot operate on a closed database.");
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so a view that is not NUL-terminated prepares only its own characters.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_db_error(db_, rc);
  return Statement(db_, stmt, db_detail::is_data_change(sql) && !sqlite3_stmt_readonly(stmt));
}

void Connection::begin() { exec("BEGIN"); }

void Connection::commit() {
  // Committing only inside a transaction makes commit() a no-op after a batch that wrote nothing,
  // instead of an error from SQLite.
  if (in_transaction()) exec("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) exec("ROLLBACK");
}

// SQLite reports autocommit as 0 while a transaction is open; a closed connection counts as having
// none.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      writes_(other.writes_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    writes_ = other.writes_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  db_detail::check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  db_detail::check_bind(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may go out of scope right after
  // binding.
  db_detail::check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                                 SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  db_detail::check_bind(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  db_detail::check_bind(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Statement& Statement::bind_texts(const std::vector<std::string>& values, int first) {
  for (size_t i = 0; i < values.size(); ++i) bind(first + static_cast<int>(i), std::string_view(values[i]));
  return *this;
}

bool Statement::step() {
  // BEGIN is issued only while the connection is in autocommit, so later writes join the
  // transaction that the first write opened.
  if (writes_ && sqlite3_get_autocommit(db_) != 0) db_detail::exec_sql(db_, "BEGIN");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own error text; reset so it can be retried or finalised cleanly.
  std::string text = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw DatabaseError(text);
}

int Statement::run() {
  while (step()) {
  }
  // The count comes from the connection, so it is the count of the last finished change statement
  // on that connection.
  return sqlite3_changes(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // SQL NULL comes back as an empty string, the same as stored empty text; optional_text tells the
  // two apart.
  if (!p) return {};
  // The length is read after the text call, as SQLite requires, so it measures the converted text.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::text_view(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::blob_view(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  // A zero-length BLOB also yields a null pointer and so gives an empty view.
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  // The scan compares exact names on each call; when names repeat, the first column wins.
  for (int i = 0; i < n; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column && name == column) return i;
  }
  throw DatabaseError("No item with that key: " + std::string(name));
}

}  // namespace kelo::index_store
