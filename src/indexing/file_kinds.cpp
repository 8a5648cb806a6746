/*
 * Classifies file names by their lower-cased last extension into design names (Photoshop and
 * Illustrator), Photoshop names alone, and image names, which take the raster list plus every
 * design extension.
 */
#include "indexing/file_kinds.h"

#include <string>

#include "indexing/path_text.h"

namespace kelo::indexing {

namespace file_kinds_detail {

std::string lower_extension(std::string_view name) {
  // Only '/' cuts off folders, and the extension keeps its dot: 'Dir/Cover.JPG' gives '.jpg',
  // 'a.tar.gz' gives '.gz', and a name without a dot gives the empty string.
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ascii_lower(name.substr(dot));
}

}  // namespace file_kinds_detail

bool is_design_file_name(std::string_view name) {
  std::string ext = file_kinds_detail::lower_extension(name);
  return ext == ".psb" || ext == ".psd" || ext == ".ai";
}

bool is_photoshop_file_name(std::string_view name) {
  std::string ext = file_kinds_detail::lower_extension(name);
  return ext == ".psb" || ext == ".psd";
}

bool is_image_file_name(std::string_view name) {
  static const char* const raster[] = {".webp", ".heif", ".heic", ".jpeg", ".tif", ".tiff", ".jpg", ".gif", ".bmp", ".png"};
  std::string ext = file_kinds_detail::lower_extension(name);
  if (ext.empty()) return false;
  for (const char* r : raster)
    if (ext == r) return true;
  return ext == ".psb" || ext == ".psd" || ext == ".ai";
}

}  // namespace kelo::indexing
