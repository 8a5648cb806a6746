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

// False when the header declares more pixels than `max_pixels`.
bool upload_within_pixel_limit(std::string_view data, long long max_pixels);

// The bound on an uploaded query's pixels: KELO_MAX_QUERY_PIXELS when set to a positive
// whole number at the first use, else 200 megapixels.
long long max_query_pixels();
// Replaces the bound (tests); 0 or less restores the environment's value.
void set_max_query_pixels_for_test(long long pixels);

}  // namespace kelo::service
