#include "service/upload_guard.h"

#include <vips/vips.h>

#include <string>

#include "analysis/decode.h"

namespace kelo::service {

namespace upload_guard_detail {

// Only the loaders of the formats the decoder itself accepts may look at an upload.
bool allowed_loader(const std::string& name) {
  static const char* const prefixes[] = {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadGif",
                                         "VipsForeignLoadNsgif", "VipsForeignLoadTiff", "VipsForeignLoadWebp",
                                         "VipsForeignLoadHeif", "VipsForeignLoadMagick", "jpegload", "pngload",
                                         "gifload", "tiffload", "webpload", "heifload", "magickload"};
  for (const char* p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace upload_guard_detail

std::optional<std::pair<long long, long long>> declared_image_size(std::string_view data) {
  if (data.empty()) return std::nullopt;
  analysis::init_image_library();
  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  if (!upload_guard_detail::allowed_loader(loader)) return std::nullopt;
  // Opening from a buffer reads the header only; pixels are decoded on first access,
  // which never happens here.
  VipsImage* image = vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                nullptr);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  std::pair<long long, long long> size{vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  return size;
}

bool upload_within_pixel_limit(std::string_view data, long long max_pixels) {
  auto size = declared_image_size(data);
  if (!size) return true;  // the decoder judges what the header probe cannot read
  return size->first <= 0 || size->second <= 0 || size->first <= max_pixels / size->second;
}

}  // namespace kelo::service
