// Helpers shared by the cache tests: a temporary folder, small file writers and an
// application state stand-in that records what the cache code asks of it.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache_roots.h"

namespace kelo::cache::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelo-cache-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Sets a file's modification time to `seconds_ago` before now.
inline void age_file(const fs::path& p, double seconds_ago) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = now.tv_sec - static_cast<time_t>(seconds_ago);
  times[0].tv_usec = times[1].tv_usec = 0;
  ::utimes(p.c_str(), times);
}

// The parts of an application state the cache code reads, set directly by a test.
class FakeCacheState : public CacheState {
 public:
  paths::ShareMappings mappings;
  std::string cloud_root, local_root;
  bool cloud_custom = false, local_custom = false;
  std::vector<LibraryRoot> enabled_roots;
  // Runs at the start of get_all_cache_roots (to hold a clean in place or make it fail).
  std::function<void()> on_get_all_roots;

  std::atomic<int> invalidations{0};
  std::atomic<int> thumbs_noted{0};
  std::atomic<int> previews_noted{0};

  paths::ShareMappings get_share_mappings() const override { return mappings; }
  std::string get_cloud_cache_root() const override { return cloud_root; }
  std::string get_local_cache_root() const override { return local_root; }
  bool is_cloud_cache_custom() const override { return cloud_custom; }
  bool is_local_cache_custom() const override { return local_custom; }
  std::vector<std::string> get_all_cache_roots() const override {
    if (on_get_all_roots) on_get_all_roots();
    std::vector<std::string> roots;
    if (!local_root.empty()) roots.push_back(local_root);
    if (!cloud_root.empty() && cloud_root != local_root) roots.push_back(cloud_root);
    return roots;
  }
  std::vector<LibraryRoot> get_enabled_roots() const override { return enabled_roots; }
  void note_cache_file_created(std::string_view bucket, int amount) override {
    (bucket == "thumbs" ? thumbs_noted : previews_noted) += amount;
  }
  void invalidate_cache_counts() override { ++invalidations; }
};

// Installs a state for one test and removes it after.
class ScopedCacheState {
 public:
  explicit ScopedCacheState(std::shared_ptr<CacheState> state) { install_cache_state(std::move(state)); }
  ~ScopedCacheState() { install_cache_state(nullptr); }
  ScopedCacheState(const ScopedCacheState&) = delete;
  ScopedCacheState& operator=(const ScopedCacheState&) = delete;
};

}  // namespace kelo::cache::testing
