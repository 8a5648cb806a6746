#include "service/upload_guard.h"

#include <vips/vips.h>

#include <atomic>
#include <cstdlib>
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

constexpr long long DEFAULT_MAX_QUERY_PIXELS = 200000000;

long long environment_limit() {
  const char* raw = std::getenv("KELO_MAX_QUERY_PIXELS");
  if (!raw || !*raw) return DEFAULT_MAX_QUERY_PIXELS;
  char* end = nullptr;
  long long value = std::strtoll(raw, &end, 10);
  return (end && *end == '\0' && value > 0) ? value : DEFAULT_MAX_QUERY_PIXELS;
}

std::atomic<long long> g_test_limit{0};  // 0: none set

}  // namespace upload_guard_detail

long long max_query_pixels() {
  static const long long from_environment = upload_guard_detail::environment_limit();
  long long test = upload_guard_detail::g_test_limit.load();
  return test > 0 ? test : from_environment;
}

void set_max_query_pixels_for_test(long long pixels) { upload_guard_detail::g_test_limit.store(pixels); }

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
