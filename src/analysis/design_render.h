// Turning Photoshop and Illustrator documents into raster pictures by the cheapest route
// that works (embedded thumbnail, our composite reader, the Illustrator worker, the macOS
// tools sips and QuickLook), and the one cached PNG preview kept per version of each
// design file. Every route except render_design_preview reports failure as false or none.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>

#include "analysis/image.h"

namespace kelo::analysis {

inline constexpr const char* DESIGN_EXTENSIONS[] = {".psb", ".psd", ".ai"};
inline constexpr int PSD_COMPOSITE_DEFAULT_WIDTH = 1600;
inline constexpr int DESIGN_PREVIEW_WIDTH = 1400;

// Lower-cased file suffix, "" when there is none.
std::string lower_suffix(const std::string& path);
bool has_design_extension(const std::string& path);
// ".psd"/".psb" by name, or "8BPS" as the first bytes whatever the name.
bool is_photoshop_document(const std::string& path);

// The embedded JPEG thumbnail of a Photoshop document, decoded; none otherwise.
std::optional<Image> embedded_design_image(const std::string& path);

// The flattened composite (L or RGB), reduced to `max_width` when wider; none when the
// document has no usable composite (including one saved without compatibility).
std::optional<Image> render_psd_composite(const std::string& path, int max_width = PSD_COMPOSITE_DEFAULT_WIDTH);

// `sips` converts the document to PNG at full size and the result is moved over
// `preview_path`; true when that happened.
bool render_preview_with_sips(const std::string& path, const std::string& preview_path);
// QuickLook's 1400-pixel thumbnail moved over `preview_path`; true when that happened.
bool render_preview_with_quicklook(const std::string& path, const std::string& preview_path);
// The valid cached preview, made by `sips` at `max_width` when missing; none without sips
// or when it fails.
std::optional<std::string> design_preview_via_sips(const std::string& path, int max_width = DESIGN_PREVIEW_WIDTH);

// Where the preview of this version of the file lives (whether it exists or not).
std::string cached_preview_path(const std::string& path, const struct stat& status);
// The preview path when the file has a design extension and a non-empty preview exists.
std::optional<std::string> cached_design_preview_path_if_exists(const std::string& path,
                                                                const struct stat* status = nullptr);

// Path of a valid cached preview, made now when missing. Throws the file's status error,
// or UnidentifiedImageError "无法生成预览图：<path>" when every route fails.
std::string render_design_preview(const std::string& path);

}  // namespace kelo::analysis
