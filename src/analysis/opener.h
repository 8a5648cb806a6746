// The one opener of library files for fingerprints and thumbnails: raster files are
// decoded as they are, design files (and any file carrying the Photoshop signature) become
// a picture by the cheapest route that works.
#pragma once
#include <string>

#include "analysis/image.h"

namespace kelo::analysis {

// The picture of `path`, owned by the caller. With `generate_design_preview` false a design
// file is served only from its cached preview. Throws the decoder's error for raster files,
// FileNotFoundError "设计文件还没有预览图：<path>" when generation is not allowed and there is
// no preview, UnidentifiedImageError "无法渲染 AI 文件：<path>" for an Illustrator file that
// does not render, and render_design_preview's errors for Photoshop documents.
Image open_searchable_image(const std::string& path, bool generate_design_preview = true);

// The picture to cut a library file's region tiles from. Photoshop documents: a `sips`
// rendering at the region source width, else the embedded preview, else the cached design
// preview (made and kept when missing); Illustrator documents: the worker's rendering at that
// width, else the cached preview; any other file as open_searchable_image opens it.
Image open_region_source(const std::string& path, bool generate_design_preview = true);

}  // namespace kelo::analysis
