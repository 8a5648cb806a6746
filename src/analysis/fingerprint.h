// Whole-image fingerprints: a 64-bit perceptual hash (low frequencies of a 32 × 32 DCT), a
// 64-bit difference hash of neighbouring brightness and a 64-bin colour histogram. They are
// stored in the index and compared with queries fingerprinted by later builds, so every
// resize, bit order and rounding here is part of the format.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/features.h"
#include "analysis/image.h"
#include "analysis/resample.h"

namespace kelo::analysis {

// 16 lowercase hexadecimal digits; bit 0 of a hash is the most significant bit.
std::string hash_to_hex(uint64_t bits);

// Each takes a normalised picture (normalize_image): RGB, or grey.
uint64_t perceptual_hash_bits(const Image& image);
uint64_t difference_hash_bits(const Image& image);
std::string perceptual_hash(const Image& image);
std::string difference_hash(const Image& image);
// 64 shares (bin 16·r/64 + 4·g/64 + b/64 of the picture reduced to 96 × 96), each a
// single-precision share rounded to 6 decimals, halves to even.
std::vector<double> color_histogram(const Image& image);

// Fingerprint of a decoded picture: normalised once, all three parts from that picture.
ImageFeatures extract_features_from_image(Image image);
// The same for a picture that is already normalised (RGB, orientation applied). Further
// resizes of the same picture (`also`, such as a thumbnail) can ride along in the one pass
// over its rows; they land in `also_out` in order.
ImageFeatures extract_features_from_normalized(const Image& normalized, const std::vector<ResizeTarget>& also = {},
                                               std::vector<Image>* also_out = nullptr);

// What turns a library file into a picture to fingerprint. The default decodes raster
// files; the design-file support installs one that also renders Photoshop and Illustrator
// documents. `generate_design_preview` false means: use only an existing cached preview.
using ImageOpener = std::function<Image(const std::string& path, bool generate_design_preview)>;

// Installs the process's opener (an empty function restores the default). Meant for
// start-up; safe against concurrent fingerprinting all the same.
void install_image_opener(ImageOpener opener);
// Opens `path` with the installed opener.
Image open_image_with_installed_opener(const std::string& path, bool generate_design_preview = true);

// Opens the file with the installed opener and fingerprints the picture. Errors of the
// opener (FileNotFoundError, UnidentifiedImageError, ...) reach the caller unchanged.
ImageFeatures extract_features_from_path(const std::string& path, bool generate_design_preview = true);

}  // namespace kelo::analysis
