#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "analysis/fingerprint.h"
#include "app/cli.h"
#include "paths/share_mapping.h"
#include "search/engine.h"
#include "search/extended_match.h"

namespace kelo {

// A one-shot search printed to the terminal: the query is fingerprinted exactly as a library
// file is, and each hit is one line "NN. score%  path", best first. With `extended_match`
// the extended match (mirrored copies, details, screens of long pages) runs as well; with
// `json_output` the full result records are printed as one JSON array instead of lines.
int run_search_command(const std::string& image, int limit, const std::string& db, bool extended_match,
                       bool json_output) {
  paths::ShareMappings mappings;
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(image, ec).string();
  if (auto mapping = paths::find_share_mapping(ec ? image : absolute)) mappings.push_back(*mapping);
  Json hits;
  if (extended_match) {
    search::search_query_picture(analysis::open_image_with_installed_opener(image, true), limit, db, mappings, 0.0,
                                 std::nullopt, true, hits);
  } else {
    analysis::ImageFeatures query = analysis::extract_features_from_path(image, true);
    hits = search::search_similar(query, limit, db, mappings, 0.0);
  }
  if (json_output) {
    std::printf("%s\n", dump_json_compact(hits).c_str());
  } else {
    int rank = 0;
    for (const Json& hit : hits) {
      std::printf("%02d. %5.1f%%  %s\n", ++rank, hit.value("score", 0.0), hit.value("path", std::string()).c_str());
    }
  }
  std::fflush(nullptr);
  // A search-cache warm-up or other background work may still run: end at once.
  std::_Exit(0);
}

}  // namespace kelo
