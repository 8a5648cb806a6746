// The error list of the last index run: which per-file failures count as errors at all,
// the line log and summary in the data directory, the user's list of dismissed paths and
// the payload of the error view.
#pragma once
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace kelo::indexing {

namespace fs = std::filesystem;

// One failure of one file: the error's stable type name and its message.
struct IndexFailure {
  std::string type;
  std::string message;
  static IndexFailure from(const std::exception& e);
};

constexpr size_t INDEX_ERROR_SAMPLE_LIMIT = 500;

fs::path index_error_log_path();      // "last_index_errors.jsonl"
fs::path index_error_summary_path();  // "last_index_errors.json"
fs::path ignored_index_errors_path(); // "ignored_index_errors.json"

// Whether a failure is no error: the file vanished, or it holds no image.
bool is_skippable_missing_file(const IndexFailure& error);
bool is_skippable_missing_file(std::string_view error_text);

// Deletes the log and the summary of the previous run (failures ignored); returns the log path.
fs::path reset_index_error_log();
// Appends one entry to the log (a write failure is ignored) and keeps it in `samples`
// (a JSON array) while that holds fewer than INDEX_ERROR_SAMPLE_LIMIT entries.
void record_index_error(const std::string& path, const IndexFailure& error, const fs::path& error_log, Json& samples);
// Writes the summary when `error_count` > 0. Raises OSError when it cannot be written.
void write_index_error_summary(long error_count, const fs::path& error_log, const Json& samples);

// Trimmed, "~" expanded, lexically normalised; "" stays "".
std::string normalize_error_path(const std::string& path);

// Add or remove a dismissed path; both return the normalised path. An empty path is refused
// with ValueError. Changes are made one at a time.
std::string ignore_index_error_path(const std::string& path);
std::string unignore_index_error_path(const std::string& path);
// The dismissed entries as an object keyed by normalised path, each {path, name, ignored_at}.
Json load_ignored_index_error_items();

// The error view: count, entries, ignored_count, ignored_entries, ignored_has_more, log, has_more.
Json read_index_errors(int limit = 200);

}  // namespace kelo::indexing
