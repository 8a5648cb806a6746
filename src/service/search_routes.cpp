// The search route: an uploaded example picture against the index, narrowed to a scope.
// A search reads the search cache and never waits for an index run; the upload is treated
// as hostile (its header is checked before it is decoded).
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "analysis/regions.h"
#include "app/app_state.h"
#include "app/index_jobs.h"
#include "core/errors.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "analysis/decode.h"
#include "search/extended_match.h"
#include "search/engine.h"
#include "search/scopes.h"
#include "service/handler.h"
#include "service/route_areas.h"
#include "service/upload_guard.h"

namespace kelo::service {

namespace search_routes_detail {

// Sent both for a picture over the pixel limit and for bytes that fail to decode.
constexpr const char* UNREADABLE_IMAGE_ERROR = "无法读取该图片，请换一张（可能已损坏或不是有效图片）";
// The result count used when the form gives none or gives text that is not an integer.
constexpr int DEFAULT_LIMIT = 10;
// The score threshold used when the form gives none or gives unreadable text.
constexpr double DEFAULT_MIN_SCORE = 80.0;

// Everything the search form carries, read in one place.
struct SearchForm {
  // Points into the FormParts map, so it is valid only while that map lives; handle_search keeps
  // the map for the whole request.
  const FormPart* image = nullptr;  // none when absent
  int limit = DEFAULT_LIMIT;
  double min_score = DEFAULT_MIN_SCORE;
  std::string folder;
  bool extended = false;  // "extended": also mirrored copies, details and screens of long pages
};

// A missing field and an empty one both read as empty text, and values are trimmed.
std::string text_of(const FormParts& parts, const char* name) {
  auto it = parts.find(name);
  return it == parts.end() ? std::string() : std::string(trim_whitespace(it->second.data));
}

// An integer text clamped to 1..100; anything else is the default.
int parse_limit(const std::string& text) {
  std::string_view s = text;
  // from_chars does not accept a leading '+', so it is removed first; `+` alone then counts as
  // empty.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text, as in `5x`, or nothing numeric at all gives the default.
  if (s.empty() || end != s.data() + s.size()) return DEFAULT_LIMIT;
  // A value too large to hold takes the bound on its side, so a huge negative gives 1 and a huge
  // positive gives 100.
  if (ec == std::errc::result_out_of_range) return s[0] == '-' ? 1 : 100;
  if (ec != std::errc()) return DEFAULT_LIMIT;
  // In-range numbers are clamped: 0 gives 1, 250 gives 100 and 25 stays 25.
  return static_cast<int>(std::clamp<long long>(value, 1, 100));
}

// A decimal number (also nan and ±inf) clamped to 0..100; anything else is the default.
// nan reads as the strictest threshold rather than slipping through every comparison.
double parse_min_score(const std::string& text) {
  // strtod also reads hexadecimal such as 0x10, so any text containing an x is refused before it
  // is called.
  if (text.empty() || text.find_first_of("xX") != std::string::npos) return DEFAULT_MIN_SCORE;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // A partly numeric text such as `90%` falls back to 80.
  if (end != text.c_str() + text.size()) return DEFAULT_MIN_SCORE;
  if (std::isnan(value)) return 100.0;
  // Infinities clamp to the ends: -inf gives 0 and inf gives 100, as does 150.
  return std::clamp(value, 0.0, 100.0);
}

SearchForm parse_search_form(const FormParts& parts) {
  SearchForm form;
  if (auto it = parts.find("image"); it != parts.end()) form.image = &it->second;
  form.limit = parse_limit(text_of(parts, "limit"));
  form.min_score = parse_min_score(text_of(parts, "min_score"));
  form.folder = text_of(parts, "folder");
  const std::string extended = ascii_lower(text_of(parts, "extended"));
  // Only 1, true or on, in any case, turn the extended search on.
  form.extended = extended == "1" || extended == "true" || extended == "on";
  return form;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace search_routes_detail

using namespace search_routes_detail;

void handle_search(Handler& h) {
  const auto started = std::chrono::steady_clock::now();
  auto state = h.state();
  state->ensure_share_mappings();

  // The image part of the form is held by pointer into this map, which lives until the answer is
  // sent.
  const FormParts parts = h.parse_multipart();
  const SearchForm form = parse_search_form(parts);
  // A missing image part and an empty one both get 400.
  if (!form.image || form.image->data.empty()) return h.send_error(400, "没有收到查询图片");

  const std::vector<LibraryRoot> roots = state->get_roots();
  bool any_enabled = false;
  for (const LibraryRoot& r : roots) any_enabled = any_enabled || r.enabled;
  // At least one enabled root is needed, even when the index already holds results.
  if (!any_enabled) return h.send_error(400, "请至少勾选一个素材库文件夹");

  const std::vector<std::string> missing = indexing::missing_enabled_roots(roots);
  std::string warning;
  // Missing roots only add a warning; the search still runs on what the index holds.
  if (!missing.empty())
    warning = indexing::root_unavailable_message(roots) +
              " 当前搜索使用已有索引结果，路径打开可能需要共享盘恢复后才可用。";

  std::vector<std::string> scope_paths;
  std::string scope_label;
  try {
    std::tie(scope_paths, scope_label) = search::resolve_scope_paths(roots, form.folder);
  } catch (const ValueError& e) {
    // Scope errors from resolve_scope_paths become 400 with their own message.
    return h.send_error(400, e.what());
  }

  // Only reported in the answer; the search below runs on the index as it stands.
  const bool index_running = state->index_active();

  analysis::QueryFeatures query;
  analysis::Image picture;
  try {
    // The pixel count is checked before decoding, so an oversized picture is refused without being
    // decoded.
    if (!upload_within_pixel_limit(form.image->data, settings().max_query_pixels))
      return h.send_error(400, UNREADABLE_IMAGE_ERROR);
    // The extended search needs the decoded picture itself, while the plain search only needs its
    // extracted features.
    if (form.extended) picture = analysis::decode_image_bytes(form.image->data, "<upload>");
    else query = analysis::extract_query_features_from_bytes(form.image->data);
  } catch (const std::exception&) {
    // Damaged, truncated or foreign bytes, and a picture too big for memory, alike.
    return h.send_error(400, UNREADABLE_IMAGE_ERROR);
  }

  Json results;
  if (form.extended) {
    // Here the query features come back as the return value, and the results come back through the
    // last argument.
    query = search::search_query_picture(std::move(picture), form.limit, state->db_path(), state->get_share_mappings(),
                                         form.min_score, search::ScopePaths(scope_paths), true, results);
  } else {
    results = search::search_similar_multi(query.regions, query.features, form.limit, state->db_path(),
                                           state->get_share_mappings(), form.min_score,
                                           search::ScopePaths(scope_paths));
  }
  // Timed from the start of the request, so form parsing and image decoding are included.
  const long long search_ms = elapsed_ms(started);
  // An absent or empty file name is reported as uploaded-image.
  const std::string filename =
      form.image->filename && !form.image->filename->empty() ? *form.image->filename : "uploaded-image";
  const size_t result_count = results.size();

  write_runtime_log("info", "search_completed", "搜索完成",
                    Json{{"filename", filename},
                         {"scope", scope_label},
                         {"min_score", form.min_score},
                         {"result_count", result_count},
                         {"search_ms", search_ms},
                         {"query_region_count", query.regions.size()},
                         {"missing_roots", missing}});

  // In extended mode width, height and region count come from the features that
  // search_query_picture returned.
  h.send_json(Json{{"query",
                    Json{{"filename", filename},
                         {"width", query.features.width},
                         {"height", query.features.height},
                         {"region_count", query.regions.size()}}},
                   {"scope", Json{{"folder", form.folder}, {"label", scope_label}}},
                   {"result_count", result_count},
                   {"min_score", form.min_score},
                   {"search_ms", search_ms},
                   {"warning", warning},
                   {"missing_roots", missing},
                   {"index_running", index_running},
                   {"results", std::move(results)}});
}

}  // namespace kelo::service
