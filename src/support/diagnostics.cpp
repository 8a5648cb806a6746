/*
 * Assembles the support report as one JSON object. It holds version and update settings, process
 * and folder facts, the newest index errors and runtime log records, and, when a state is given,
 * the database, libraries and index status. diagnostics_report_for_user then reduces a finished
 * report for non-administrators, passing the update address through url_without_secrets.
 */
#include "support/diagnostics.h"

#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/index_jobs.h"
#include "app/library_config.h"
#include "core/data_dir.h"
#include "core/runtime_log.h"
#include "indexing/error_log.h"
#include "support/version.h"

namespace kelo::support {

namespace diagnostics_detail {

// Local wall-clock time as "YYYY-MM-DD HH:MM:SS".
std::string local_time_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace diagnostics_detail

Json diagnostics_report(const std::shared_ptr<AppState>& state) {
  Json report = Json::object();
  report["app"] = version_payload();
  const std::string url = configured_update_manifest_url();
  Json update = Json::object();
  update["configured"] = !url.empty();
  update["manifest_url"] = url;
  update["platform"] = current_update_platform_key();
  report["update"] = update;
  report["generated_at"] = diagnostics_detail::local_time_now();
  report["pid"] = static_cast<long long>(::getpid());
  report["frozen"] = is_packaged();
  report["app_dir"] = program_dir().string();
  report["data_dir"] = data_dir().string();
  report["runtime_log"] = runtime_log_path().string();
  report["index_errors"] = indexing::read_index_errors(DIAGNOSTICS_INDEX_ERROR_LIMIT);
  report["runtime_logs"] = read_runtime_logs(DIAGNOSTICS_RUNTIME_LOG_LIMIT);
  if (!state) return report;
  // The roots are read once, so the payload, the availability flag and the missing list all
  // describe the same set.
  const std::vector<LibraryRoot> roots = state->get_roots();
  report["db_path"] = state->db_path();
  report["cache_root"] = state->get_cache_root();
  report["roots"] = roots_payload(roots);
  report["roots_available"] = indexing::roots_available(roots);
  Json missing = Json::array();
  for (const std::string& path : indexing::missing_enabled_roots(roots)) missing.push_back(path);
  report["missing_roots"] = missing;
  report["index_status"] = state->get_status();
  return report;
}

std::string url_without_secrets(const std::string& url) {
  std::string out = url;
  // Query and fragment are cut first, so an '@' inside them is never taken for user information.
  size_t cut = out.find_first_of("?#");
  if (cut != std::string::npos) out.erase(cut);
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t authority = scheme + 3;
    size_t path = out.find('/', authority);
    size_t at = out.rfind('@', path == std::string::npos ? out.size() : path);
    if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  }
  return out;
}

// Keys that are missing or of an unexpected type are left untouched.
Json diagnostics_report_for_user(Json report) {
  auto logs = report.find("runtime_logs");
  if (logs != report.end() && logs->is_object()) *logs = redact_runtime_logs_for_user(*logs);
  auto update = report.find("update");
  if (update != report.end() && update->is_object()) {
    auto url = update->find("manifest_url");
    if (url != update->end() && url->is_string()) *url = url_without_secrets(url->get<std::string>());
  }
  return report;
}

}  // namespace kelo::support
