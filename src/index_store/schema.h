// Opening the index database: where its file lives, how a connection is set up, and the
// tables every connection can rely on. Every user opens its own short-lived connection
// here; only an index run keeps one for its whole length.
#pragma once
#include <string>

#include "index_store/db.h"

namespace kelo::index_store {

inline constexpr int DB_BUSY_TIMEOUT_MS = 30000;
// Status polls and the index-in-progress flag wait less, so they never stall a request.
inline constexpr int SHORT_DB_BUSY_TIMEOUT_MS = 5000;

// The absolute database path for `db_path`: a leading "~" is the home folder, a relative
// path lies in the data directory, links are followed where they exist.
std::string resolve_db_path(const std::string& db_path);

// Opens the database (three attempts when the file cannot be opened), sets write-ahead
// logging, synchronous NORMAL and case-sensitive LIKE, and creates whatever part of the
// schema is missing. Throws DatabaseError; an open failure names the resolved path and
// whether its folder exists and is writable.
Connection connect_db(const std::string& db_path);

}  // namespace kelo::index_store
