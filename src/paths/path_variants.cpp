/*
 * Builds the JSON record of path forms for one stored path. Both public overloads choose a mapping
 * and ask the cache whether the path is a network path, then hand both to build_variants.
 * build_variants fills the Windows and SMB forms from the mapping when there is one and derives
 * the display rows from the path and its Windows form.
 */
#include "paths/path_variants.h"

#include <nlohmann/json.hpp>

#include "cache/cache_roots.h"
#include "paths/path_forms.h"

namespace kelo::paths {

namespace path_variants_detail {

Json build_variants(const std::string& path, const std::optional<ShareMapping>& mapping, bool is_cloud) {
  Json record = Json::object();
  record["path"] = path;
  record["mac_path"] = path;
  std::optional<std::string> windows_path, smb_path;
  if (mapping) std::tie(windows_path, smb_path) = mapped_forms(path, *mapping);
  // Without a mapping, or when mapped_forms yields nothing, these fields are JSON null rather than
  // absent, so every record carries the same keys.
  record["windows_path"] = windows_path ? Json(*windows_path) : Json();
  record["smb_path"] = smb_path ? Json(*smb_path) : Json();
  record["is_cloud"] = is_cloud;
  record["display_paths"] = display_paths_for(path, windows_path);
  return record;
}

}  // namespace path_variants_detail

Json path_variants(const std::string& path, const ShareMappings& mappings) {
  return path_variants_detail::build_variants(path, best_mapping_for_path(path, mappings),
                                              cache::is_cloud_path(path, &mappings));
}

Json path_variants(const std::string& path, const std::optional<ShareMapping>& mapping) {
  return path_variants_detail::build_variants(path, mapping, cache::is_cloud_path(path));
}

}  // namespace kelo::paths
