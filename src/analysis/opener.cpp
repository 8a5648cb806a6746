/*
 * Turns a library file path into a picture, choosing the cheapest route that works. Raster files
 * are decoded directly. Design files try an embedded picture, then a direct rendering, and finally
 * the cached design preview, which is rendered when missing. open_region_source uses the same
 * steps, but renders Photoshop and Illustrator documents at the configured region width before
 * falling back.
 */
#include "analysis/opener.h"

#include "analysis/ai_render.h"
#include "analysis/decode.h"
#include "analysis/design_render.h"
#include "core/errors.h"
#include "core/settings.h"

#include <algorithm>
#include <optional>

namespace kelo::analysis {

Image open_searchable_image(const std::string& path, bool generate_design_preview) {
  const std::string suffix = lower_suffix(path);
  const bool photoshop = is_photoshop_document(path);
  // A file that is neither a design file nor a Photoshop document is decoded as it stands,
  // whatever the flag says.
  if (!has_design_extension(path) && !photoshop) return decode_image_file(path);

  // Without permission to render, only an existing cached preview is used, and a missing one is an
  // error rather than a fallback.
  if (!generate_design_preview) {
    if (std::optional<std::string> preview = cached_design_preview_path_if_exists(path)) return decode_image_file(*preview);
    throw FileNotFoundError("设计文件还没有预览图：" + path);
  }

  // The embedded picture is tried first for every design file, before any rendering.
  if (std::optional<Image> thumbnail = embedded_design_image(path)) return std::move(*thumbnail);
  if (suffix == ".ai") {
    if (std::optional<Image> page = render_ai_image(path, AI_RENDER_DEFAULT_WIDTH)) return std::move(*page);
    throw UnidentifiedImageError("无法渲染 AI 文件：" + path);
  }
  // A Photoshop composite that fails falls through to the rendered preview, whereas an Illustrator
  // failure throws above.
  if (photoshop) {
    if (std::optional<Image> composite = render_psd_composite(path, PSD_COMPOSITE_DEFAULT_WIDTH))
      return std::move(*composite);
  }
  return decode_image_file(render_design_preview(path));
}

Image open_region_source(const std::string& path, bool generate_design_preview) {
  const bool photoshop = is_photoshop_document(path);
  const bool illustrator = lower_suffix(path) == ".ai";
  if (!photoshop && !illustrator) return open_searchable_image(path, generate_design_preview);
  // The width is at least 1 even when the setting is zero or negative.
  const int width = std::max(1, settings().region_index_source_max_width);
  if (photoshop) {
    if (std::optional<std::string> preview = design_preview_via_sips(path, width)) return decode_image_file(*preview);
    if (std::optional<Image> thumbnail = embedded_design_image(path)) return std::move(*thumbnail);
  } else if (std::optional<Image> page = render_ai_image(path, width)) {
    return std::move(*page);
  }
  // The cached preview, made now when missing: kept and counted, so the large preview of the
  // same document later costs no second rendering.
  return decode_image_file(render_design_preview(path));
}

}  // namespace kelo::analysis
