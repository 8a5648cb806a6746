/*
 * Produces a cached JPEG thumbnail for an image file. The picture is scaled down to the thumbnail
 * bounds, encoded, written under a temporary name in the destination folder and renamed onto the
 * path that thumbnail_path derives from the file's path, size and modification time. The picture
 * is asked for through a callback only after the existing-file check, so a present non-empty
 * thumbnail costs no decode. ensure_cached_thumbnail_values supplies a callback that opens and
 * normalises the file itself, keeping the picture in a local optional until encoding is done.
 */
#include "cache/thumbnail_writer.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "analysis/encode.h"
#include "analysis/fingerprint.h"
#include "analysis/normalize.h"
#include "analysis/resample.h"
#include "cache/cache_files.h"
#include "cache/cache_roots.h"
#include "core/errors.h"
#include "core/rounding.h"

namespace kelo::cache {

namespace fs = std::filesystem;

analysis::Image thumbnail_picture(const analysis::Image& normalized) {
  // The scale is the smaller of the two fit ratios, capped at 1.0, and max(1, …) avoids dividing
  // by zero for an empty dimension. With bounds of 400×400, for example, a 4000×3000 picture gives
  // min(0.1, 0.133, 1.0) = 0.1.
  const double scale = std::min({double(THUMBNAIL_MAX_WIDTH) / std::max(1, normalized.width),
                                 double(THUMBNAIL_MAX_HEIGHT) / std::max(1, normalized.height), 1.0});
  if (scale >= 1.0) return normalized;
  // Rounding half to even and then clamping to between 1 and the bound keeps a very thin picture
  // from collapsing to zero pixels. It also stops rounding from overshooting the limit.
  int w = std::max(1, int(round_half_even(normalized.width * scale)));
  int h = std::max(1, int(round_half_even(normalized.height * scale)));
  w = std::min(w, THUMBNAIL_MAX_WIDTH);
  h = std::min(h, THUMBNAIL_MAX_HEIGHT);
  return analysis::resize_lanczos(normalized, w, h);
}

bool ensure_cached_thumbnail_from_picture(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                          const std::function<const analysis::Image&()>& normalized_picture) {
  const fs::path dest = thumbnail_path(path, file_size, mtime_ns);
  std::error_code ec;
  // A non-empty regular file means an earlier call already finished. The error-code overloads make
  // a missing or unreadable entry count as absent instead of throwing.
  if (fs::is_regular_file(dest, ec) && fs::file_size(dest, ec) > 0 && !ec) return false;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) throw_os_error(ec.value(), dest.parent_path().string());
  // The callback runs only here, after the folder exists. Anything it throws propagates before a
  // temporary file is created.
  const std::string jpeg = analysis::encode_jpeg(thumbnail_picture(normalized_picture()), THUMBNAIL_JPEG_QUALITY, true);
  // The digest, process id and thread-id hash give each writer its own temporary name, so two
  // threads or processes making the same thumbnail never write into one file.
  const fs::path tmp = dest.parent_path() / (".tmp-" + cache_digest(path, file_size, mtime_ns) + "-" +
                                             std::to_string(::getpid()) + "-" +
                                             std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) + ".jpg");
  // Filesystem errors are rethrown as OSError and any other exception unchanged; both paths first
  // remove the temporary file.
  try {
    {
      // The stream lives in its own scope so it is closed before rename moves the file.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw_os_error(errno ? errno : EIO, tmp.string());
      out.write(jpeg.data(), std::streamsize(jpeg.size()));
      out.flush();
      if (!out) throw_os_error(errno ? errno : EIO, tmp.string());
    }
    // rename replaces dest in one step, so a reader sees either no thumbnail or a complete one,
    // and the last concurrent writer's file is the one kept.
    fs::rename(tmp, dest);
  } catch (const std::filesystem::filesystem_error& e) {
    fs::remove(tmp, ec);
    throw OSError(e.what());
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  // Counted only when this call wrote the file.
  note_cache_file_created("thumbs", 1);
  return true;
}

bool ensure_cached_thumbnail_values(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                    bool generate_design_preview) {
  std::optional<analysis::Image> picture;
  return ensure_cached_thumbnail_from_picture(path, file_size, mtime_ns, [&]() -> const analysis::Image& {
    // The decoded picture is stored in `picture`, which outlives the callback, so the returned
    // reference stays valid while the caller encodes it.
    picture = analysis::normalize_image(analysis::open_image_with_installed_opener(path, generate_design_preview));
    return *picture;
  });
}

}  // namespace kelo::cache
