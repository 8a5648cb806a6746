// Brings a decoded picture into the one form every fingerprint is computed from: upright
// by its EXIF orientation, transparency flattened onto white, 8-bit RGB. The flattening uses
// the integer arithmetic of the reference compositor, so stored fingerprints stay comparable.
#pragma once
#include "analysis/image.h"

namespace kelo::analysis {

// Applies `image.orientation` (2-8: mirrorings and rotations; other values leave the picture
// as stored), composites L + alpha and RGBA over opaque white, and converts grey to RGB.
// The result has 3 channels and orientation 1. An RGB picture already upright is moved
// through untouched, so pass an rvalue where the original is no longer needed.
Image normalize_image(Image image);

// The mirroring or rotation of one EXIF orientation value (1-8) on its own.
Image apply_orientation(const Image& image, int orientation);

}  // namespace kelo::analysis
