// JPEG and PNG writing of our 8-bit pictures (thumbnails, previews, rendered pages).
#pragma once
#include <string>

#include "analysis/image.h"

namespace kelo::analysis {

// JPEG bytes of `image` at `quality` (1-100, clamped), 4:2:0 chroma, with optimised Huffman
// tables when `optimize`. Grey pictures stay grey; pictures with alpha are flattened onto
// white first. Throws ValueError for an empty picture.
std::string encode_jpeg(const Image& image, int quality, bool optimize = false);

// PNG bytes of `image` (grey, grey + alpha, RGB or RGBA as it is).
std::string encode_png(const Image& image);

}  // namespace kelo::analysis
