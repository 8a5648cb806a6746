/*
 * Turns Photoshop and Illustrator files into pictures and keeps one cached PNG preview per file
 * version. The preview is named from the file's path, size and modification time, so an edited
 * file gets a new preview instead of reusing the old one. render_design_preview returns a valid
 * cached preview if there is one. Otherwise .ai files go only to the Illustrator worker, and every
 * other file tries sips, then QuickLook, then the composite reader with the libvips PSD loader as
 * its fallback. Each route writes under a temporary name, renames the result into place and counts
 * it as a new cache file.
 */
#include "analysis/design_render.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <vips/vips8>

#include "analysis/ai_render.h"
#include "analysis/decode.h"
#include "analysis/encode.h"
#include "analysis/psd_reader.h"
#include "analysis/resample.h"
#include "cache/cache_files.h"
#include "cache/cache_roots.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runtime_log.h"
#include "platform/process.h"
#include "core/text_util.h"

namespace kelo::analysis {

namespace design_render_detail {

// Seconds each external tool may run, passed to run_process as its timeout; the resampling sips
// call gets the longest limit.
constexpr double kSipsFullSizeTimeoutSec = 90;
constexpr double kSipsWidthTimeoutSec = 180;
constexpr double kQuickLookTimeoutSec = 20;

// A missing file sets `ec` and so counts as invalid, the same as a zero-byte file. A tool that
// leaves an empty output is therefore never treated as a preview.
bool file_is_valid(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// Callers read an empty result as "tool not available" and skip that route.
std::string sips_program() { return platform::find_program("sips", "/usr/bin/sips"); }
std::string qlmanage_program() { return platform::find_program("qlmanage", "/usr/bin/qlmanage"); }

// ".tmp-sips-<preview stem>-<pid>-<thread>.png" beside the preview: unique per producer,
// so concurrent renders of one preview never write the same file.
std::string sips_temp_path(const std::string& preview_path) {
  fs::path p(preview_path);
  // The thread id is hashed and reduced to at most ten digits to keep the name short. The pid
  // separates processes, and the thread number separates threads within one process.
  size_t tid = std::hash<std::thread::id>{}(std::this_thread::get_id()) % 1000000007;
  return (p.parent_path() / (".tmp-sips-" + p.stem().string() + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(tid) + ".png"))
      .string();
}

// Runs sips into a temporary file and moves a non-empty result over the preview.
bool run_sips(std::vector<std::string> argv, const std::string& preview_path, double timeout_sec) {
  // `argv` is taken by value, so adding `--out` below never changes the caller's list.
  const std::string tmp = sips_temp_path(preview_path);
  bool ok = false;
  try {
    std::error_code ec;
    fs::create_directories(fs::path(preview_path).parent_path(), ec);
    // The output goes to the temporary path, never straight to the preview, so a half-written or
    // timed-out result is never visible.
    argv.push_back("--out");
    argv.push_back(tmp);
    platform::ProcessOptions options;
    options.timeout_sec = timeout_sec;
    options.capture_output = false;
    platform::ProcessResult r = platform::run_process(argv, options);
    // Exit code 0 alone is not enough; the output must also exist and be non-empty.
    if (r.exit_code == 0 && file_is_valid(tmp)) {
      // Rename replaces the preview in one step, so readers see either the old file or the
      // complete new one.
      fs::rename(tmp, preview_path);
      cache::note_cache_file_created("previews", 1);
      ok = true;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  ::unlink(tmp.c_str());
  return ok;
}

// Writes PNG bytes as the preview (temporary name, then rename) and counts the new file.
void store_preview(const std::string& preview_path, const std::string& png) {
  write_file_atomic(preview_path, png);
  cache::note_cache_file_created("previews", 1);
}

// The image library's own PSD loader, for layouts our reader does not decode.
std::optional<Image> library_psd_image(const std::string& path) {
  try {
    init_image_library();
    // Any exception from loading or converting falls through to the catch below and yields none.
    vips::VImage im = vips::VImage::magickload(path.c_str());
    if (im.format() != VIPS_FORMAT_UCHAR) {
      // 16-bit grey and RGB are scaled by 1/256 into the 8-bit range, for example 51200 becomes
      // 200. Other formats are only cast.
      im = im.interpretation() == VIPS_INTERPRETATION_RGB16 || im.interpretation() == VIPS_INTERPRETATION_GREY16
               ? (im / 256).cast(VIPS_FORMAT_UCHAR)
               : im.cast(VIPS_FORMAT_UCHAR);
    }
    // Grey stays grey, everything else becomes RGB; alpha is dropped, not composited.
    if (im.interpretation() == VIPS_INTERPRETATION_CMYK) im = im.colourspace(VIPS_INTERPRETATION_sRGB);
    // A two-band picture is grey plus alpha; only the grey band is kept.
    if (im.bands() == 2) im = im.extract_band(0);
    // Keeps the first three bands, dropping alpha or any extra channels.
    if (im.bands() > 3) im = im.extract_band(0, vips::VImage::option()->set("n", 3));
    if (im.bands() != 1 && im.bands() != 3) return std::nullopt;
    Image out(im.width(), im.height(), im.bands());
    size_t size = 0;
    void* mem = im.write_to_memory(&size);
    // Copies only when the byte count equals width × height × bands; otherwise the buffer is still
    // freed and none is returned.
    if (size == out.pixels.size()) std::memcpy(out.pixels.data(), mem, size);
    g_free(mem);
    if (size != out.pixels.size() || out.empty()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace design_render_detail

// The extension includes the dot, and only the last suffix counts: "Logo.PSD" gives ".psd",
// "a.tar.gz" gives ".gz".
std::string lower_suffix(const std::string& path) {
  return ascii_lower(fs::path(path).extension().string());
}

bool has_design_extension(const std::string& path) {
  const std::string ext = lower_suffix(path);
  return std::any_of(std::begin(DESIGN_EXTENSIONS), std::end(DESIGN_EXTENSIONS),
                     [&](const char* e) { return ext == e; });
}

// The name is checked first and short-circuits; only an unmatched name leads to reading the file's
// signature.
bool is_photoshop_document(const std::string& path) {
  const std::string ext = lower_suffix(path);
  return ext == ".psd" || ext == ".psb" || has_photoshop_signature(path);
}

// Returns none for non-Photoshop files, a missing thumbnail, a decode error or an empty decode.
std::optional<Image> embedded_design_image(const std::string& path) {
  if (!is_photoshop_document(path)) return std::nullopt;
  std::optional<std::string> jpeg = read_photoshop_thumbnail_jpeg(path);
  if (!jpeg) return std::nullopt;
  try {
    Image image = decode_image_bytes(*jpeg, path);
    if (image.empty()) return std::nullopt;
    return image;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Our reader is tried first. Any outcome other than Ok or NoMergedData falls back to the libvips
// loader.
std::optional<Image> render_psd_composite(const std::string& path, int max_width) {
  PsdCompositeResult ours = read_psd_composite(path, max_width);
  if (ours.outcome == PsdCompositeOutcome::Ok) return std::move(ours.image);
  // Blank merged data would only give a blank picture; later routes do better.
  if (ours.outcome == PsdCompositeOutcome::NoMergedData) return std::nullopt;
  std::optional<Image> image = design_render_detail::library_psd_image(path);
  if (!image) return std::nullopt;
  if (max_width > 0 && image->width > max_width) {
    try {
      // The new height is height × max_width / width, rounded half to even in 64-bit integers so
      // the product cannot overflow. For a 3200-wide picture reduced to 1600, height 2001 gives
      // 1000.5 and rounds to 1000, while height 2003 gives 1001.5 and rounds to 1002. At least one
      // row is always kept.
      uint64_t num = uint64_t(image->height) * uint64_t(max_width), w = uint64_t(image->width);
      uint64_t q = num / w, rem = num % w;
      if (2 * rem > w || (2 * rem == w && (q & 1))) ++q;
      *image = resize_lanczos(*image, max_width, int(std::max<uint64_t>(1, q)));
    } catch (const std::exception&) {
      // The picture as it was is still a usable fingerprint source.
    }
  }
  return image;
}

bool render_preview_with_sips(const std::string& path, const std::string& preview_path) {
  const std::string sips = design_render_detail::sips_program();
  if (sips.empty()) return false;
  return design_render_detail::run_sips({sips, "-s", "format", "png", path}, preview_path,
                                        design_render_detail::kSipsFullSizeTimeoutSec);
}

// An existing valid preview is returned without running sips. Both a stat failure and an exception
// give none.
std::optional<std::string> design_preview_via_sips(const std::string& path, int max_width) {
  const std::string sips = design_render_detail::sips_program();
  if (sips.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  try {
    const std::string preview = cached_preview_path(path, st);
    if (design_render_detail::file_is_valid(preview)) return preview;
    if (design_render_detail::run_sips({sips, "-s", "format", "png", "--resampleWidth", std::to_string(max_width), path},
                                       preview, design_render_detail::kSipsWidthTimeoutSec))
      return preview;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool render_preview_with_quicklook(const std::string& path, const std::string& preview_path) {
  const std::string qlmanage = design_render_detail::qlmanage_program();
  if (qlmanage.empty()) return false;
  const fs::path preview(preview_path);
  // The scratch directory is named after the preview stem and emptied before the run, so PNGs left
  // by an earlier attempt cannot be picked up.
  const fs::path tmp_dir = preview.parent_path() / (".tmp-" + preview.stem().string());
  bool ok = false;
  std::error_code ec;
  try {
    fs::remove_all(tmp_dir, ec);
    fs::create_directories(tmp_dir);
    platform::ProcessOptions options;
    options.timeout_sec = design_render_detail::kQuickLookTimeoutSec;
    options.capture_output = false;
    platform::ProcessResult r =
        platform::run_process({qlmanage, "-t", "-s", "1400", "-o", tmp_dir.string(), path}, options);
    // qlmanage writes its thumbnail into the scratch directory under a name of its own choosing,
    // so every PNG found there is collected together with its size.
    std::vector<std::pair<uintmax_t, fs::path>> pngs;
    for (const auto& entry : fs::directory_iterator(tmp_dir)) {
      if (entry.is_regular_file() && lower_suffix(entry.path().string()) == ".png")
        pngs.emplace_back(entry.file_size(), entry.path());
    }
    // Sorting pairs in descending order puts the largest PNG first; for equal sizes the path
    // decides.
    std::sort(pngs.begin(), pngs.end(), std::greater<>());
    if (r.exit_code == 0 && !pngs.empty()) {
      fs::rename(pngs.front().second, preview);
      cache::note_cache_file_created("previews", 1);
      ok = true;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  // The non-throwing overload is used so cleanup still runs after a failure and cannot raise an
  // exception of its own.
  fs::remove_all(tmp_dir, ec);
  return ok;
}

// The directory comes from the file's path, and the name from its path, size and mtime in
// nanoseconds, so any change to the file's size or mtime gives a different preview path.
std::string cached_preview_path(const std::string& path, const struct stat& status) {
  return (fs::path(cache::preview_dir_for_path(path)) /
          cache::preview_name(path, int64_t(status.st_size), cache::stat_mtime_ns(status)))
      .string();
}

// A caller that already holds the file's stat can pass it to avoid a second stat call. Files
// without a design extension return none without touching the disk.
std::optional<std::string> cached_design_preview_path_if_exists(const std::string& path, const struct stat* status) {
  if (!has_design_extension(path)) return std::nullopt;
  try {
    struct stat st {};
    if (!status) {
      if (::stat(path.c_str(), &st) != 0) return std::nullopt;
      status = &st;
    }
    std::string preview = cached_preview_path(path, *status);
    if (design_render_detail::file_is_valid(preview)) return preview;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string render_design_preview(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed throws the matching OS error carrying errno.
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  const std::string preview = cached_preview_path(path, st);
  if (design_render_detail::file_is_valid(preview)) return preview;
  fs::create_directories(fs::path(preview).parent_path());

  // An .ai file whose worker fails throws at once; sips, QuickLook and the composite reader are
  // never tried for it.
  if (lower_suffix(path) == ".ai") {
    // The worker's PNG already is the preview; no need to decode and encode it again.
    if (std::optional<std::string> png = render_ai_png(path, DESIGN_PREVIEW_WIDTH)) {
      design_render_detail::store_preview(preview, *png);
      return preview;
    }
    throw UnidentifiedImageError("无法生成预览图：" + path);
  }
  // Routes run from the external tools down to our own composite, and the first success wins.
  if (render_preview_with_sips(path, preview)) return preview;
  if (render_preview_with_quicklook(path, preview)) return preview;
  if (std::optional<Image> composite = render_psd_composite(path, DESIGN_PREVIEW_WIDTH)) {
    design_render_detail::store_preview(preview, encode_png(*composite));
    return preview;
  }
  throw UnidentifiedImageError("无法生成预览图：" + path);
}

}  // namespace kelo::analysis
