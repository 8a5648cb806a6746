// Uploaded query pictures are outside input: a few kilobytes of compressed data can claim
// a picture of billions of pixels. This reads only the picture's header, so an oversized
// claim is refused before any pixel buffer is allocated.
#pragma once
#include <optional>
#include <string_view>
#include <utility>

namespace kelo::service {

// Width and height the upload's header declares (first frame or page), for the formats the
// decoder accepts; none when the header cannot be read.
std::optional<std::pair<long long, long long>> declared_image_size(std::string_view data);

// False when the header declares more pixels than `max_pixels` (the setting
// `max_query_pixels` for search uploads).
bool upload_within_pixel_limit(std::string_view data, long long max_pixels);

}  // namespace kelo::service
