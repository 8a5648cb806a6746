// Making search thumbnails: open the library file, normalise, fit into the thumbnail box
// with Lanczos resampling and write a JPEG under the file's cache name.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>

#include "analysis/encode.h"
#include "analysis/fingerprint.h"
#include "analysis/normalize.h"
#include "analysis/resample.h"
#include "cache/cache_files.h"
#include "cache/cache_roots.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace kelo::cache {

namespace cache_thumbnails_detail {

// stat follows links; a zero-byte file, such as one left by a failed write, counts as missing so
// it is made again.
bool is_nonempty_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace cache_thumbnails_detail

using namespace cache_thumbnails_detail;

std::pair<int, int> thumbnail_size(int width, int height) {
  int x = THUMBNAIL_MAX_WIDTH, y = THUMBNAIL_MAX_HEIGHT;
  // Non-positive sizes and pictures already inside the 420×360 box come back unchanged.
  if (width <= 0 || height <= 0 || (x >= width && y >= height)) return {width, height};
  double aspect = double(width) / double(height);
  // Of the floor and the ceiling of the exact side, the one whose aspect is closer.
  auto pick = [](double exact, auto distance) {
    double lo = std::floor(exact), hi = std::ceil(exact);
    return std::max(1, int(distance(lo) <= distance(hi) ? lo : hi));
  };
  // A picture no wider than the box's aspect keeps the full height: 300×600 has aspect 0.5 ≤
  // 1.167, so x = 360 × 0.5 = 180 and the result is 180×360.
  if (double(x) / y >= aspect) {
    x = pick(y * aspect, [&](double n) { return std::abs(aspect - n / y); });
  } else {
    // A wider one keeps the full width: 1000×333 gives exact y 139.86; 420/139 is further from
    // aspect 3.003 than 420/140, so 420×140. A zero side scores 0 and pick raises it to 1.
    y = pick(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - x / n); });
  }
  return {x, y};
}

bool ensure_cached_thumbnail_from_picture(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                          const std::function<const analysis::Image&()>& normalized_picture,
                                          const analysis::Image* reduced) {
  std::string digest = cache_digest(path, file_size, mtime_ns);
  fs::path dir = thumb_dir_for_path(path);
  fs::path dest = dir / (digest + ".jpg");
  // An existing thumbnail returns before the directory is touched or the picture decoded.
  if (is_nonempty_file(dest)) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_os_error(ec.value(), dir.string());

  // The picture is produced only here, after the cheap checks, so a cache hit never decodes the
  // file.
  const analysis::Image& picture = normalized_picture();
  auto [w, h] = thumbnail_size(picture.width, picture.height);
  std::string jpeg;
  // The picture is encoded as it is when it already fits; `reduced` is used only when its size is
  // exactly the one worked out, else Lanczos resampling makes it.
  if (w == picture.width && h == picture.height)
    jpeg = analysis::encode_jpeg(picture, THUMBNAIL_JPEG_QUALITY, true);
  else if (reduced && reduced->width == w && reduced->height == h)
    jpeg = analysis::encode_jpeg(*reduced, THUMBNAIL_JPEG_QUALITY, true);
  else
    jpeg = analysis::encode_jpeg(analysis::resize_lanczos(picture, w, h), THUMBNAIL_JPEG_QUALITY, true);

  // The hidden temporary name carries this process and thread, so concurrent writers of
  // one thumbnail never share a file and the clean can tell whose file it is.
  fs::path temp = dir / (".tmp-" + digest + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(current_thread_number()) + ".jpg");
  // The temporary file, not dest, receives the bytes, so a reader never sees a half-written
  // thumbnail under its final name.
  write_file_atomic(dest, jpeg, temp);
  // Counted only after the write succeeded; a throw above leaves the counts unchanged.
  note_cache_file_created("thumbs");
  return true;
}

bool ensure_cached_thumbnail_values(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                    bool generate_design_preview) {
  // The optional lives in this frame, so the reference the callback returns stays valid while
  // ensure_cached_thumbnail_from_picture uses it.
  std::optional<analysis::Image> picture;
  return ensure_cached_thumbnail_from_picture(path, file_size, mtime_ns, [&]() -> const analysis::Image& {
    picture = analysis::normalize_image(analysis::open_image_with_installed_opener(path, generate_design_preview));
    return *picture;
  });
}

bool ensure_cached_thumbnail(const std::string& path, const struct stat& status, bool generate_design_preview) {
  return ensure_cached_thumbnail_values(path, std::int64_t(status.st_size), stat_mtime_ns(status),
                                        generate_design_preview);
}

std::string generate_thumbnail(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns) {
  std::string dest = thumbnail_path(path, file_size, mtime_ns);
  std::error_code ec;
  // Any existing entry counts, even an empty file, and an error from the check counts as missing,
  // so the thumbnail is made.
  if (fs::exists(dest, ec)) return dest;
  ensure_cached_thumbnail_values(path, file_size, mtime_ns, true);
  return dest;
}

}  // namespace kelo::cache
