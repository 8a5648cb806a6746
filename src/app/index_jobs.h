// Index runs as background jobs: reachability checks, the single job slot of the state, the
// status records users watch, keep-awake while a job runs, the periodic auto-index loop and
// the resume of a run that a crash or power cut interrupted.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "core/json_util.h"
#include "app/library_config.h"

namespace kelo::indexing {

// Paths of the enabled roots whose path is empty, missing or not a folder, in order.
std::vector<std::string> missing_enabled_roots(const std::vector<LibraryRoot>& roots);
// Copies of the enabled roots that exist as folders.
std::vector<LibraryRoot> available_enabled_roots(const std::vector<LibraryRoot>& roots);
bool roots_available(const std::vector<LibraryRoot>& roots);
std::string root_unavailable_message(const std::vector<LibraryRoot>& roots);

// "自动索引：…" / "手动索引：…" for a job's first status record.
std::string index_start_message(const std::string& mode, const std::string& source);

// Writes (and returns) the record telling the user which libraries to mount or untick.
Json mark_root_unavailable(AppState& state, const std::string& mode, const std::string& source);

// Starts a job on a background thread; false when no root is available or a job is busy.
bool start_index_job(const std::shared_ptr<AppState>& state, const std::string& mode, const std::string& source);
// Runs one job on the calling thread for a claimed generation.
void run_index_job_locked(AppState& state, const std::string& mode, const std::string& source,
                          std::int64_t generation);

// Keeps the machine from idle sleep while a job runs (one per process).
void keep_awake_start();
void keep_awake_stop();

// Sleeps `interval_sec` between automatic incremental jobs; returns at once when it is 0 or
// less.
void auto_index_loop(const std::shared_ptr<AppState>& state, long interval_sec);
// Starts the loop on a background thread when the interval is positive; whether it did.
bool start_auto_indexer(const std::shared_ptr<AppState>& state, long interval_sec);
// Starts an incremental "resume" job 3 seconds from now when the last run was cut off;
// whether the resume thread was started. `delay_sec` is for tests.
bool maybe_resume_interrupted_index(const std::shared_ptr<AppState>& state, double delay_sec = 3.0);

}  // namespace kelo::indexing
