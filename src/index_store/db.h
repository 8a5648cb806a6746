// A thin RAII layer over SQLite: a connection owned by the thread that opened it, prepared
// statements whose values travel only as bound parameters, and rows read by column name.
// Failures become DatabaseError with SQLite's own text.
//
// Transactions follow one rule so that callers group writes the same way everywhere: the
// first INSERT, UPDATE, DELETE or REPLACE on a connection that is not in a transaction opens
// one, and it stays open until the caller's commit(). Closing a connection (or losing the
// process) with a transaction open rolls it back, so a batch is either wholly stored or not
// at all.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelo::index_store {

class Statement;

class Connection {
 public:
  // How open() treats a missing database file.
  enum class Mode { ReadWriteCreate, ReadWrite };

  // Opens `path` with a busy wait of `busy_timeout_ms` for locks. Throws DatabaseError with
  // SQLite's text (e.g. "unable to open database file").
  static Connection open(const std::string& path, int busy_timeout_ms, Mode mode = Mode::ReadWriteCreate);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const noexcept { return db_ != nullptr; }
  // Closes now; an open transaction is rolled back. Safe to call twice.
  void close() noexcept;

  // Runs statements that take no values (schema, pragmas, VACUUM). Never pass text that
  // holds outside input: use prepare() and bind.
  void exec(const char* sql);

  Statement prepare(std::string_view sql);

  // Prepares, binds `values` in order and runs `sql` to completion; returns changed rows.
  template <typename... Values>
  int execute(std::string_view sql, const Values&... values);

  void begin();     // opens a transaction explicitly (BEGIN)
  void commit();    // commits the open transaction, if any
  void rollback();  // rolls back the open transaction, if any
  bool in_transaction() const;

  std::int64_t last_insert_rowid() const;
  int changes() const;  // rows changed by the last statement

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  // Bytes stored as a BLOB (no text encoding).
  Statement& bind_blob(int index, std::string_view bytes);
  // Binds `values` to the parameters first, first + 1, ...
  Statement& bind_texts(const std::vector<std::string>& values, int first = 1);
  template <typename... Values>
  Statement& bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Advances to the next row; false when there is none. Opens the connection's implicit
  // transaction first for a data-changing statement.
  bool step();
  // Steps to completion, discarding rows; returns the rows the statement changed.
  int run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  // The current row's values, by position (from 0) or by column name.
  int column_count() const;
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  // The same without a copy: valid until the statement steps or is reset.
  std::string_view text_view(int column) const;
  // A BLOB column's bytes without a copy, valid as long as text_view's.
  std::string_view blob_view(int column) const;
  std::optional<std::string> optional_text(int column) const;
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
  double real(std::string_view name) const { return real(column_index(name)); }
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::optional<std::string> optional_text(std::string_view name) const {
    return optional_text(column_index(name));
  }
  // Position of a result column; throws DatabaseError for an unknown name.
  int column_index(std::string_view name) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool writes) : db_(db), stmt_(stmt), writes_(writes) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool writes_ = false;  // INSERT/UPDATE/DELETE/REPLACE: runs inside the implicit transaction
};

template <typename... Values>
int Connection::execute(std::string_view sql, const Values&... values) {
  Statement stmt = prepare(sql);
  stmt.bind_all(values...);
  return stmt.run();
}

}  // namespace kelo::index_store
