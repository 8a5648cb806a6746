// Raster decoding into our own 8-bit buffer. The format is recognised from the content
// (never the extension) and only a fixed set of decoders is ever asked, so a library file
// cannot make an arbitrary codec run. JPEG goes straight through libjpeg-turbo, the rest
// through libvips.
#pragma once
#include <string>
#include <string_view>

#include "analysis/image.h"

namespace kelo::analysis {

// Starts libvips once per process (thread-safe, idempotent). Every entry point that uses
// libvips calls it; callers never need to.
void init_image_library();

// Decodes the first frame or page of a raster file: JPEG, PNG, GIF, BMP, TIFF, WebP, HEIF/HEIC.
// The result has 1 (L), 2 (L + alpha), 3 (RGB) or 4 (RGBA) channels and carries the EXIF
// orientation in `orientation`, not yet applied. A truncated file gives the rows its data
// holds. Throws FileNotFoundError/OSError for a file that cannot be read, and
// UnidentifiedImageError ("cannot identify image file '<path>'") for content no decoder
// recognises.
Image decode_image_file(const std::string& path);

// The same for bytes in memory (an uploaded query). `name` only appears in error texts.
Image decode_image_bytes(std::string_view data, const std::string& name = "<bytes>");

}  // namespace kelo::analysis
