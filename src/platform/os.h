// Which operating system's rules apply. Detected at start and overridable in tests, so the
// macOS and Windows branches of path forms, open/reveal and keep-awake run on Linux too.
#pragma once
#include <string>

namespace kelo::platform {

enum class Os { Linux, MacOS, Windows };

Os current_os();
void set_os_for_test(Os os);  // tests only; see ScopedOs
std::string os_name(Os os);   // "linux", "darwin", "windows"

// Lowers the calling thread's scheduling priority, for housekeeping that must not take
// processor time from the work a user waits for (a cache clean beside an index run).
void run_current_thread_in_background();

class ScopedOs {
 public:
  explicit ScopedOs(Os os);
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  Os previous_;
};

}  // namespace kelo::platform
