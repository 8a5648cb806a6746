/*
 * Keeps the process-wide operating-system choice in an atomic initialised from compile-time
 * detection, so tests can swap it through set_os_for_test or ScopedOs without locks. It also names
 * each system and, on Linux, lowers a thread's priority.
 */
#include "platform/os.h"

#include <atomic>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kelo::platform {

namespace {
constexpr Os detected_os() {
#if defined(__APPLE__)
  return Os::MacOS;
#elif defined(_WIN32)
  return Os::Windows;
#else
  return Os::Linux;
#endif
}
std::atomic<Os> g_os{detected_os()};
}  // namespace

Os current_os() { return g_os.load(std::memory_order_relaxed); }
void set_os_for_test(Os os) { g_os.store(os, std::memory_order_relaxed); }

std::string os_name(Os os) {
  switch (os) {
    case Os::MacOS: return "darwin";
    case Os::Windows: return "windows";
    // Any value other than MacOS and Windows, Linux included, is named "linux".
    default: return "linux";
  }
}

ScopedOs::ScopedOs(Os os) : previous_(current_os()) { set_os_for_test(os); }
ScopedOs::~ScopedOs() { set_os_for_test(previous_); }

void run_current_thread_in_background() {
#if defined(__linux__)
  // Linux applies the nice value of a thread id to that thread alone.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
#endif
}

}  // namespace kelo::platform
