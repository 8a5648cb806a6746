// Helpers of the analysis tests: a scratch folder, the reference implementation beside the
// project (when present), and the Python helper that writes generated pictures.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "platform/process.h"

namespace kelo::analysis::testing {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kelo-analysis-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline const char* kPython = "/usr/bin/python3";

// The reference fingerprint tools ("shared/reference" in a folder above the sources), or "".
inline std::string reference_dir() {
  if (const char* env = std::getenv("KELO_REFERENCE_DIR"); env && *env) return env;
  for (fs::path p = fs::path(KELO_SOURCE_DIR); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / "shared/reference/fingerprint.py")) return (p / "shared/reference").string();
    if (p == p.parent_path()) break;
  }
  return "";
}

inline bool python_with_pillow() {
  static const bool ok = [] {
    auto r = platform::run_process({kPython, "-c", "import PIL, numpy"}, {.timeout_sec = 60});
    return r.exit_code == 0;
  }();
  return ok;
}

inline std::string helper_script() { return std::string(KELO_TEST_DIR) + "/analysis/make_test_pictures.py"; }

// Runs the picture helper and returns its standard output lines; fails the test on error.
inline std::vector<std::string> run_helper(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPython, helper_script()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run_process(argv, {.timeout_sec = 600, .capture_output = true, .max_output_bytes = 64 << 20});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

#define KELO_REQUIRE_PILLOW()                                                      \
  do {                                                                             \
    if (!::kelo::analysis::testing::python_with_pillow())                          \
      GTEST_SKIP() << "needs /usr/bin/python3 with python3-pil and python3-numpy"; \
  } while (0)

}  // namespace kelo::analysis::testing
