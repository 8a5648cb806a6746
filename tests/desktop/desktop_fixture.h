// Shared by the window tests: screenshots of the virtual display read back as pixels, a
// real service over a temporary web folder, and `kelo app` children with their output.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/image.h"
#include "core/core_test_util.h"
#include "platform/process.h"

namespace kelo::desktop_test {

namespace fs = std::filesystem;

inline bool display_present() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// What a screenshot of the display shows, in the few numbers the tests need.
struct Screen {
  bool ok = false;
  long brand_blue = 0;   // pixels of the splash tile's blue (#2563eb)
  double deviation = 0;  // spread of the grey values: 0 for a blank screen
  analysis::Image pixels;
};

// How many pixels differ clearly (by more than 32 in some channel) between two screenshots
// of the same display.
long changed_pixels(const Screen& a, const Screen& b);

// Takes a screenshot of the whole display into `file` and measures it.
Screen take_screenshot(const fs::path& file);

// Polls `check` every 100 ms until it holds or `seconds` pass.
template <class F>
bool eventually(F check, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

inline fs::path screenshot_dir() {
  fs::path dir = fs::current_path() / "desktop-screenshots";
  fs::create_directories(dir);
  return dir;
}

// A child process with its output in files, ended by SIGTERM (what closing a window from
// outside amounts to) and waited for.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
        const fs::path& output_dir, const std::string& name);
  ~Child();
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  bool running();
  // SIGTERM, then waits up to `seconds`; the exit status, 128 + the signal when a signal
  // ended it, or -1 when it is still running.
  int terminate(double seconds = 20);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  fs::path out_, err_;
};

}  // namespace kelo::desktop_test
