#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "indexing/run.h"

namespace kelo {

// One full index run of the --root folder, printed as it goes: a record's message is shown
// when it is the last of its kind (processed equals total) or at every hundredth file, and
// the summary once the run has returned.
int run_index_command(const std::string& root, const std::string& db) {
  auto print_progress = [](const Json& record) {
    const long processed = record.value("processed", 0L);
    const long total = record.value("total", 0L);
    if (processed == total || processed % 100 == 0) {
      std::printf("%s\n", record.value("message", std::string()).c_str());
      std::fflush(stdout);
    }
  };
  Json result = indexing::index_library(root, db, print_progress);
  std::printf("%s\n", result.value("message", std::string()).c_str());
  // The background cache clean may still be running; ending here, without running the
  // destructors of process-wide objects it uses, is what lets it die with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kelo
