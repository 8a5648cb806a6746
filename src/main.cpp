// Process entry: the AI render worker check first, then the command line.
#include <cstdio>
#include <cstdlib>

#include "analysis/ai_worker.h"
#include "app/cli.h"
#include "desktop/desktop_app.h"
#include "platform/memory.h"
#include "service/server.h"

int main(int argc, char** argv) {
  // The worker renders one document for its parent and ends at once: no settings, no data
  // directory, no exit-time clean-up.
  if (auto worker = kelo::ai_worker_request(argc, argv)) {
    int status = 1;
    try {
      status = kelo::analysis::run_ai_render_worker(worker->document, worker->png_out, worker->width);
    } catch (...) {
      status = 1;
    }
    std::fflush(nullptr);
    std::_Exit(status);
  }
  kelo::platform::keep_picture_buffers_for_reuse();
  kelo::ServiceCommands commands;
  commands.serve = kelo::service::run_serve_command;
  commands.app = kelo::desktop::run_app_command;
  int status = kelo::run_main(argc, argv, commands);
  // Background work (a cache clean, a search-cache warm-up) may still run on detached
  // threads, possibly blocked on a network drive: end without running static destructors
  // under their feet, as a process that never waits for them must.
  std::fflush(nullptr);
  std::_Exit(status);
}
