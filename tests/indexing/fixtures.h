// Shared helpers of the indexing tests: temporary folders, small files and a file access
// that misbehaves like a network share on the paths a test names.
#pragma once
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "core/errors.h"
#include "indexing/file_env.h"

namespace kelo::indexing::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kelo-idx-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Real file access, except that listings of `fail_list` raise a permission error, statuses
// of `fail_stat` raise, and listings of `hang_list` block until the env is released.
class FaultyEnv : public FileEnv {
 public:
  std::set<std::string> fail_list, fail_stat, hang_list;
  std::atomic<int> list_calls{0};

  std::vector<DirEntry> list_dir(const std::string& dir) override {
    ++list_calls;
    if (fail_list.count(dir)) throw PermissionError("[Errno 13] Permission denied: '" + dir + "'");
    if (hang_list.count(dir)) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return released_; });
    }
    return real_file_env()->list_dir(dir);
  }
  FileStatus stat(const std::string& path) override {
    if (fail_stat.count(path)) throw OSError("[Errno 5] Input/output error: '" + path + "'");
    return real_file_env()->stat(path);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace kelo::indexing::testing

#include "core/data_dir.h"
namespace kelo::indexing::testing {
using ScopedTestDataDir = kelo::ScopedDataDir;
}  // namespace kelo::indexing::testing
