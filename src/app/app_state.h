// The one shared object of a running server: library roots and their share mappings, the
// effective cache roots, the auto-index switch, the index-job slot with its generation and
// heartbeat, the status record every page polls, and two count caches filled in the
// background so that no request waits on a slow network drive. Command-line runs have no
// state; the code they share with the server falls back where it finds none.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_roots.h"
#include "core/json_util.h"
#include "app/library_config.h"
#include "paths/share_mapping.h"

namespace kelo {

inline constexpr double CACHE_COUNT_BUDGET_SEC = 6.0;

// Indexed images per library root path (what the counting thread computes).
using IndexCounter =
    std::function<std::map<std::string, long long>(const std::vector<LibraryRoot>& roots, const std::string& db_path)>;
// Cache files of a list of cache roots.
using CacheCounter = std::function<cache::CacheCounts(const std::vector<std::string>& roots)>;

struct AppStateOptions {
  std::vector<LibraryRoot> roots;
  std::string db_path;
  // Chosen cache roots ("" or not custom: the computed default is used).
  std::string cloud_cache_root;
  bool cloud_cache_custom = false;
  std::string local_cache_root;
  bool local_cache_custom = false;
  bool auto_index_enabled = true;
  // Counting functions; empty means the system's own (tests put slow or failing ones here).
  IndexCounter index_counter;
  CacheCounter cache_counter;
  // Builds the mapping of one root; empty means paths::find_share_mapping.
  std::function<std::optional<paths::ShareMapping>(const std::string&)> find_mapping;
};

struct IndexClaim {
  std::int64_t generation = 0;
  bool took_over = false;
};

class AppState : public cache::CacheState, public std::enable_shared_from_this<AppState> {
 public:
  static std::shared_ptr<AppState> create(AppStateOptions options);
  // The state built from config.json (roots with `fallback_root` when none are configured),
  // the way the server starts.
  static std::shared_ptr<AppState> from_config(const std::string& fallback_root, const std::string& db_path);

  const std::string& db_path() const { return db_path_; }

  // Roots, mappings and cache roots.
  void set_roots(const std::vector<LibraryRoot>& roots);
  void set_root(const std::string& path);
  std::string get_root() const;
  std::vector<LibraryRoot> get_roots() const;
  std::vector<LibraryRoot> get_enabled_roots() const override;
  std::vector<std::string> get_enabled_root_paths() const;
  void set_cloud_cache_root(const std::string& root, bool custom = true);
  void set_local_cache_root(const std::string& root, bool custom = true);
  std::string get_cloud_cache_root() const override;
  std::string get_local_cache_root() const override;
  std::string get_cloud_cache_root_display() const;
  std::string get_local_cache_root_display() const;
  bool is_cloud_cache_custom() const override;
  bool is_local_cache_custom() const override;
  std::string get_cache_root() const { return get_local_cache_root(); }
  std::vector<std::string> get_all_cache_roots() const override;
  std::vector<std::string> get_countable_cache_roots() const;
  std::vector<paths::ShareMapping> get_share_mappings() const override;
  void ensure_share_mappings();

  // Index-job slot.
  std::optional<IndexClaim> try_begin_index();
  void end_index_if_current(std::int64_t generation);
  bool index_is_current(std::int64_t generation) const;
  void index_touch_heartbeat(std::int64_t generation);
  bool index_active() const;
  double index_heartbeat() const;
  void request_index_stop() { stop_requested_.store(true); }
  void clear_index_stop() { stop_requested_.store(false); }
  bool index_stop_requested() const { return stop_requested_.load(); }
  bool get_auto_index_enabled() const { return auto_index_enabled_.load(); }
  // Sets the switch and saves it to config.json at once (a failed save is logged).
  void set_auto_index_enabled(bool enabled);

  // Status record.
  Json set_status(const Json& fields);
  Json replace_status(const Json& fields);
  Json get_status() const;

  // Counts.
  Json get_cache_counts(double ttl = 8.0);
  Json get_cache_counts_nonblocking(double ttl = 8.0);
  std::optional<Json> get_cached_cache_counts() const;
  std::optional<Json> get_persisted_cache_counts() const;
  void invalidate_cache_counts() override;
  void note_cache_file_created(std::string_view bucket, int amount) override;
  void note_cache_file_created(std::string_view bucket) { note_cache_file_created(bucket, 1); }
  // (root path → count or none, whether a refresh is running).
  std::pair<std::map<std::string, std::optional<long long>>, bool> get_index_counts_nonblocking(
      const std::vector<LibraryRoot>& roots);
  void invalidate_index_counts();

  // Whether a cache-count or index-count thread is running (tests).
  bool cache_count_refreshing() const;
  bool index_count_refreshing() const;

 ~AppState() override;

 private:
  explicit AppState(AppStateOptions options);
  paths::ShareMappings build_share_mappings(const std::vector<LibraryRoot>& roots) const;
  void recompute_default_cache_roots_locked();
  bool snapshot_fresh_locked(double ttl) const;
  void start_cache_count_refresh();

  const std::string db_path_;
  IndexCounter index_counter_;
  CacheCounter cache_counter_;
  std::function<std::optional<paths::ShareMapping>(const std::string&)> find_mapping_;

  mutable std::mutex roots_mutex_;  // guards roots_, share_mappings_, both cache roots and their custom flags
  std::vector<LibraryRoot> roots_;
  paths::ShareMappings share_mappings_;
  std::string cloud_cache_root_, local_cache_root_;
  bool cloud_cache_custom_ = false, local_cache_custom_ = false;

  mutable std::mutex status_mutex_;  // guards status_
  std::unique_ptr<Json> status_;  // never null

  mutable std::mutex cache_count_mutex_;  // guards cache_snapshot_, cache_counted_at_, cache_refreshing_
  std::unique_ptr<Json> cache_snapshot_;  // null: no snapshot
  double cache_counted_at_ = 0.0;
  bool cache_refreshing_ = false;

  mutable std::mutex index_count_mutex_;  // guards index_snapshot_, index_signature_, index_refreshing_
  std::optional<std::map<std::string, long long>> index_snapshot_;
  std::optional<std::vector<std::string>> index_signature_;
  bool index_refreshing_ = false;

  mutable std::mutex slot_mutex_;  // guards index_active_, index_generation_, index_heartbeat_
  bool index_active_ = false;
  std::int64_t index_generation_ = 0;
  double index_heartbeat_ = 0.0;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> auto_index_enabled_{true};
};

// Initial status record: running, mode, source, auto_interval_sec, processed, total, message.
Json initial_index_status();

}  // namespace kelo
