/*
 * Starts and stops keep-awake for the current platform. On Windows it sets or clears the thread
 * execution state flags. On macOS it keeps one caffeinate child in g_child under g_mutex and
 * starts a new one only when none is alive. On other systems start does nothing.
 */
#include "platform/keep_awake.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os.h"
#include "platform/process.h"
#include "platform/windows_api.h"

namespace kelo::platform {

namespace keep_awake_detail {
constexpr unsigned ES_CONTINUOUS = 0x80000000u;
constexpr unsigned ES_SYSTEM_REQUIRED = 0x00000001u;

std::mutex g_mutex;  // guards g_child
std::optional<BackgroundProcess> g_child;

// Signal 0 only tests whether the pid exists, so a child that has exited counts as not running and
// the next start replaces it.
bool child_alive_locked() { return g_child && g_child->pid() > 0 && ::kill(g_child->pid(), 0) == 0; }
}  // namespace keep_awake_detail

using namespace keep_awake_detail;

void keep_awake_start() {
  Os os = current_os();
  if (os == Os::Windows) {
    // ES_CONTINUOUS makes the flag persist until it is changed; stop sends ES_CONTINUOUS alone to
    // clear the system-required flag.
    windows_api()->set_thread_execution_state(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    return;
  }
  if (os != Os::MacOS) return;
  std::lock_guard lock(g_mutex);
  if (child_alive_locked()) return;
  // "-w <pid>" ends the child with this process, even after a crash.
  g_child = BackgroundProcess::start({"caffeinate", "-i", "-w", std::to_string(::getpid())});
  // A failed start only prints a note; g_child stays empty, so the next start tries again.
  if (!g_child) std::fprintf(stderr, "keep-awake: caffeinate could not be started\n");
}

void keep_awake_stop() {
  Os os = current_os();
  if (os == Os::Windows) {
    windows_api()->set_thread_execution_state(ES_CONTINUOUS);
    return;
  }
  // On every non-Windows system, stop kills and clears any child; it does nothing when none was
  // started.
  std::lock_guard lock(g_mutex);
  if (g_child) g_child->kill();
  g_child.reset();
}

bool keep_awake_child_running() {
  std::lock_guard lock(g_mutex);
  return child_alive_locked();
}

}  // namespace kelo::platform
