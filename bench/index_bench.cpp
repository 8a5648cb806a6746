// Times one index run over a folder: a full run ("full") or an incremental re-check ("new"),
// and prints one JSON line with the counts, wall and CPU seconds and the peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/data_dir.h"
#include "core/json_util.h"
#include "core/settings.h"
#include "indexing/run.h"
#include "platform/memory.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  kelo::platform::keep_picture_buffers_for_reuse();
  if (argc < 4) {
    std::fprintf(stderr, "usage: index_bench full|new ROOT DB\n");
    return 2;
  }
  const std::string mode = argv[1], root = argv[2], db = argv[3];
  kelo::init_app_paths();
  auto start = std::chrono::steady_clock::now();
  double cpu0 = cpu_seconds();
  kelo::Json r = mode == "new" ? kelo::indexing::index_new_images({{root, true}}, db)
                               : kelo::indexing::index_library(root, db);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Files handled, including those an incremental run took by its shortcut.
  const long files = r.value("skipped", 0L) + r.value("indexed", 0L) + r.value("errors", 0L);
  kelo::Json out{{"mode", mode},
                 {"workers", kelo::settings().index_workers},
                 {"files", files},
                 {"indexed", r.value("indexed", 0L)},
                 {"skipped", r.value("skipped", 0L)},
                 {"errors", r.value("errors", 0L)},
                 {"seconds", wall},
                 {"cpu_seconds", cpu_seconds() - cpu0},
                 {"files_per_second", wall > 0 ? double(files) / wall : 0.0},
                 {"peak_rss_mb", double(u.ru_maxrss) / 1024.0}};
  std::printf("%s\n", kelo::dump_json_compact(out).c_str());
  // The run's background cache clean may still be going; end without static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}
