/*
 * Builds runtime log records, appends each as a single JSON line, and reads them back for display.
 * A writer starts from base_record (time, level, event, message, pid, packaging flag) and merges
 * the caller's fields after bounding them with log_value and dropping banned names. append_record
 * then rotates the file if it has grown past the size limit and appends under RUNTIME_LOG_LOCK.
 * Every write path swallows its exceptions. read_runtime_logs parses the newest lines into a
 * payload, and redact_runtime_logs_for_user narrows that payload to the events and fields ordinary
 * users may see.
 */
#include "core/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/text_util.h"

namespace kelo {

namespace {

// Guards the size test, the rotation and the append of one line, so lines never
// interleave and rotation never races an append.
std::mutex RUNTIME_LOG_LOCK;

// Limits that log_value applies at every depth. Arrays past 20 items and objects past 40 entries
// are cut without any marker.
constexpr std::size_t LOG_LIST_MAX_ITEMS = 20;
constexpr std::size_t LOG_MAPPING_MAX_ENTRIES = 40;
// The traceback keeps its last 4000 characters, so the "Type: message" line appended at its end
// always survives the cut.
constexpr std::size_t TRACEBACK_MAX_CHARS = 4000;
constexpr int LOG_READ_DEFAULT_LIMIT = 80;
constexpr int LOG_READ_MAX_LIMIT = 200;

// Top-level caller fields with exactly these names are dropped. Matching is case-sensitive and
// does not look inside nested values.
constexpr std::array<std::string_view, 4> BANNED_LOG_FIELDS = {"password", "token", "password_hash", "cookie"};

// These are the only events the user view lets through. Any other event, or an entry without a
// string event, is removed.
constexpr std::array<std::string_view, 18> NON_ADMIN_RUNTIME_EVENTS = {
    "cache_root_updated", "index_busy",       "index_error_ignored", "index_error_restored", "index_failed",
    "index_finished",     "index_started",    "index_stopped",       "open_path",            "open_path_failed",
    "reindex_ignored",    "reindex_requested", "root_updated",       "roots_unavailable",    "roots_updated",
    "search_completed",   "server_started",   "startup_updated",
};

// Top-level keys stripped from each entry the user view keeps; nested objects are copied whole.
constexpr std::array<std::string_view, 9> NON_ADMIN_LOG_HIDDEN_FIELDS = {
    "client", "client_ip", "contact", "email", "ip", "name", "phone", "targets", "user",
};

// Exact, case-sensitive lookup by linear scan.
template <std::size_t N>
bool log_name_in(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Lengths count characters, not bytes.
std::size_t utf8_length(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_utf8_continuation(c); }));
}

// Byte offset where character number `n` starts (s.size() when there are fewer).
std::size_t utf8_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_utf8_continuation(s[i])) continue;
    if (chars == n) return i;
    ++chars;
  }
  return s.size();
}

// Texts of at most `limit` characters are kept as they are. Longer ones keep limit-1 characters
// plus one ellipsis, so the result is exactly `limit` characters: with limit 500, a 600-character
// text becomes 499 characters and the ellipsis. A limit of 0 disables the cut.
std::string bounded_text(const std::string& s, std::size_t limit) {
  if (limit == 0 || utf8_length(s) <= limit) return s;
  return s.substr(0, utf8_offset_of_char(s, limit - 1)) + "\u2026";
}

// The last `limit` characters of `s`.
std::string text_tail(const std::string& s, std::size_t limit) {
  // Example: a 5000-character traceback with limit 4000 starts at character 1000, on a character
  // boundary.
  std::size_t length = utf8_length(s);
  if (length <= limit) return s;
  return s.substr(utf8_offset_of_char(s, length - limit));
}

// Whole seconds in local time: the cast drops the fraction, and a failed strftime gives an empty
// text.
std::string local_time_text(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm_local{};
  localtime_r(&t, &tm_local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm_local);
  return std::string(buf, n);
}

// Every record starts with these fields in this order, which the ordered JSON type keeps. An empty
// level becomes "info", other levels are ASCII-lowercased, and an empty event becomes "event".
Json base_record(std::string_view level, std::string_view event, std::string_view message) {
  double now = now_seconds();
  Json record = Json::object();
  record["time"] = now;
  record["time_text"] = local_time_text(now);
  record["level"] = level.empty() ? std::string("info") : ascii_lower(level);
  record["event"] = event.empty() ? std::string("event") : std::string(event);
  record["message"] = std::string(message);
  record["pid"] = static_cast<long long>(::getpid());
  record["frozen"] = is_packaged();
  return record;
}

// Fields that are not an object are ignored. Caller keys are merged in the caller's order after
// the base fields; a caller key equal to a base key, such as "time", replaces that value in its
// place.
void add_caller_fields(Json& record, const Json& fields) {
  if (!fields.is_object()) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (log_name_in(BANNED_LOG_FIELDS, it.key())) continue;
    record[it.key()] = log_value(it.value());
  }
}

// Loops because write may accept fewer bytes than asked. Interrupted calls are retried; any other
// error returns false, possibly after part of the line was written.
bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void append_record(const Json& record) {
  fs::path path = runtime_log_path();
  std::string line = dump_json_compact(record) + "\n";
  std::error_code ec;
  // The folder is created outside the lock. Its error is ignored because a failed open below drops
  // the record anyway.
  fs::create_directories(path.parent_path(), ec);
  std::lock_guard lock(RUNTIME_LOG_LOCK);
  struct stat st {};
  // Above RUNTIME_LOG_MAX_BYTES, the old ".1" file is removed and the current file is renamed to
  // it, so at most two generations exist. The size is tested before this append, so a file can
  // exceed the limit by one line.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > RUNTIME_LOG_MAX_BYTES) {
    std::string previous = path.string() + ".1";
    // If the old generation cannot be removed, or the rename fails, the record is dropped rather
    // than appended.
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return;
    if (::rename(path.c_str(), previous.c_str()) != 0) return;
  }
  // The file is opened for each record with O_APPEND, so the line lands at the current end,
  // including right after a rotation.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

// Splits on "\n" only. A final newline gives no empty trailing line, while an empty line in the
// middle gives an empty view that later fails to parse.
std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

fs::path runtime_log_path() { return data_dir() / RUNTIME_LOG_FILE_NAME; }

// Recurses with the same `limit` at every depth. Strings are cut by bounded_text; arrays and
// objects keep their first items in stored order; binary values become compact JSON text first;
// numbers, booleans and null pass through unchanged.
Json log_value(const Json& value, std::size_t limit) {
  switch (value.type()) {
    case Json::value_t::string:
      return bounded_text(value.get_ref<const std::string&>(), limit);
    case Json::value_t::array: {
      Json out = Json::array();
      std::size_t n = std::min(value.size(), LOG_LIST_MAX_ITEMS);
      for (std::size_t i = 0; i < n; ++i) out.push_back(log_value(value[i], limit));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      std::size_t taken = 0;
      for (auto it = value.begin(); it != value.end() && taken < LOG_MAPPING_MAX_ENTRIES; ++it, ++taken)
        out[it.key()] = log_value(it.value(), limit);
      return out;
    }
    case Json::value_t::binary:
      return bounded_text(dump_json_compact(value), limit);
    default:
      return value;
  }
}

// Any exception from building or writing the record, including from log_value or the file system,
// stops here.
void write_runtime_log(std::string_view level, std::string_view event, std::string_view message, const Json& fields) {
  try {
    Json record = base_record(level, event, message);
    add_caller_fields(record, fields);
    append_record(record);
  } catch (...) {
    // The log is best effort: a record that cannot be built or written is dropped.
  }
}

void write_runtime_log(std::string_view level, std::string_view event, std::string_view message) {
  write_runtime_log(level, event, message, Json::object());
}

void write_exception_log(std::string_view event, const std::exception& error) {
  write_exception_log(event, error, Json::object());
}

void write_exception_log(std::string_view event, const std::exception& error, const Json& fields) {
  try {
    std::string type_name = error_type_name(error);
    // The traceback is the stack trace followed by "Type: message" and a newline. The message
    // alone also becomes the record's message field.
    std::string traceback = error_stack_trace(error) + type_name + ": " + error.what() + "\n";
    Json record = base_record("error", event, error.what());
    record["error_type"] = log_value(type_name);
    record["traceback"] = text_tail(traceback, TRACEBACK_MAX_CHARS);
    add_caller_fields(record, fields);
    append_record(record);
  } catch (...) {
  }
}

Json read_runtime_logs(int limit) {
  // Example: limit 0 becomes 80, -5 becomes 1, and 1000 becomes 200.
  if (limit == 0) limit = LOG_READ_DEFAULT_LIMIT;
  limit = std::clamp(limit, 1, LOG_READ_MAX_LIMIT);
  fs::path path = runtime_log_path();
  std::string text;
  // A missing or unreadable file counts as empty, which gives count 0 and no entries.
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    text.clear();
  }
  // Only "\n" ends a line: the writer escapes every other control character, and a
  // message may legitimately hold U+2028 and similar separators.
  std::vector<std::string_view> lines = split_log_lines(text);
  Json entries = Json::array();
  std::size_t first = lines.size() > static_cast<std::size_t>(limit) ? lines.size() - static_cast<std::size_t>(limit) : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // This parse does not throw. A broken line yields a discarded value, which is not an object
    // and is skipped, as are valid JSON lines that are not objects.
    Json parsed = Json::parse(lines[i].begin(), lines[i].end(), nullptr, false);
    if (parsed.is_object()) entries.push_back(std::move(parsed));
  }
  // True when any line was not returned, whether cut by the limit or unparsable. Both 100 lines
  // with limit 80, and 50 lines with one broken, give true.
  bool has_more = lines.size() > entries.size();
  Json payload = Json::object();
  payload["path"] = path.string();
  payload["data_dir"] = data_dir().string();
  payload["app_dir"] = program_dir().string();
  payload["frozen"] = is_packaged();
  // The number of lines in the file, not the number of entries returned.
  payload["count"] = lines.size();
  payload["entries"] = std::move(entries);
  payload["has_more"] = has_more;
  return payload;
}

Json redact_runtime_logs_for_user(const Json& payload) {
  // A payload without an entries array is returned unchanged, without the filtered flag.
  if (!payload.is_object() || !payload.contains("entries") || !payload["entries"].is_array()) return payload;
  Json kept = Json::array();
  for (const Json& entry : payload["entries"]) {
    if (!entry.is_object()) continue;
    auto event = entry.find("event");
    if (event == entry.end() || !event->is_string() ||
        !log_name_in(NON_ADMIN_RUNTIME_EVENTS, event->get_ref<const std::string&>()))
      continue;
    Json visible = Json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it)
      if (!log_name_in(NON_ADMIN_LOG_HIDDEN_FIELDS, it.key())) visible[it.key()] = it.value();
    kept.push_back(std::move(visible));
  }
  // The copy keeps path, data_dir and the other payload fields. count becomes the number of kept
  // entries and has_more is set false.
  Json view = payload;
  view["count"] = kept.size();
  view["entries"] = std::move(kept);
  view["has_more"] = false;
  view["filtered"] = true;
  return view;
}

}  // namespace kelo
