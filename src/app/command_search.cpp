#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "analysis/fingerprint.h"
#include "app/cli.h"
#include "paths/share_mapping.h"
#include "search/engine.h"

namespace kelo {

// A one-shot search printed to the terminal: the query is fingerprinted exactly as a library
// file is, and each hit is one line "NN. score%  path", best first.
int run_search_command(const std::string& image, int limit, const std::string& db) {
  analysis::ImageFeatures query = analysis::extract_features_from_path(image, true);
  paths::ShareMappings mappings;
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(image, ec).string();
  if (auto mapping = paths::find_share_mapping(ec ? image : absolute)) mappings.push_back(*mapping);
  Json hits = search::search_similar(query, limit, db, mappings, 0.0);
  int rank = 0;
  for (const Json& hit : hits) {
    std::printf("%02d. %5.1f%%  %s\n", ++rank, hit.value("score", 0.0), hit.value("path", std::string()).c_str());
  }
  std::fflush(nullptr);
  // A search-cache warm-up or other background work may still run: end at once.
  std::_Exit(0);
}

}  // namespace kelo
