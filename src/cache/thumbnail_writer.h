// Making search thumbnails: a small JPEG of the file's normalised picture, written under a
// temporary name beside its final one and moved into place, so readers never see half a
// file and concurrent writers of one thumbnail do not disturb each other.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "analysis/image.h"

namespace kelo::cache {

// Makes the thumbnail unless a non-empty one exists; true when made now. `normalized_picture`
// (the file's picture, orientation applied, transparency on white) is asked for only when a
// thumbnail has to be made, so callers that already decoded the file pass that picture.
// Raises when the picture cannot be had or the file cannot be written.
bool ensure_cached_thumbnail_from_picture(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                          const std::function<const analysis::Image&()>& normalized_picture);

// The same, opening the file with the installed opener.
bool ensure_cached_thumbnail_values(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                    bool generate_design_preview = true);

// The picture scaled down (never up) to fit THUMBNAIL_MAX_WIDTH × THUMBNAIL_MAX_HEIGHT.
analysis::Image thumbnail_picture(const analysis::Image& normalized);

}  // namespace kelo::cache
