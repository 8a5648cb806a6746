// Local binary features (ORB keypoints and their 256-bit descriptors) of a picture at a
// bounded size. The whole-image fingerprint cannot see a detail of a picture, a mirrored
// copy or one screen of a long page; keypoints matched and checked for one consistent
// geometry can, and the geometry tells where in the library picture the query lies.
// Library pictures keep few keypoints, spread over the picture, so the index grows by a
// few kilobytes per file; queries keep more, over all scales.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/image.h"

namespace kelo::analysis {

// Stored with every row: a change of the extraction raises it, and index runs then redo
// the rows of older versions.
inline constexpr int LOCAL_FEATURES_VERSION = 1;
// The leading half of each 256-bit ORB descriptor (ORB orders its tests by how much they
// tell apart): half the bytes buy almost twice the keypoints per picture, and a detail of a
// fifth of a picture needs that many to be checked at all.
inline constexpr int LOCAL_DESCRIPTOR_BYTES = 16;

struct LocalFeatures {
  // Size of the picture the keypoints were found in (the frame); positions are in its pixels.
  int frame_width = 0, frame_height = 0;
  std::vector<uint16_t> x, y;
  std::vector<uint8_t> descriptors;  // LOCAL_DESCRIPTOR_BYTES per keypoint, in keypoint order
  size_t size() const { return x.size(); }
};

// The frame a library picture of that size is reduced to: the longer side at most 512
// pixels; a tall page (more than twice as high as wide) by its width instead, so that one
// screen of it keeps enough pixels.
std::pair<int, int> library_frame_size(int width, int height);
// The frame of a query picture: the longer side at most 512 pixels (tall pages as above).
std::pair<int, int> query_frame_size(int width, int height);

// Keypoints a library picture keeps; a tall page keeps about 100 per square of its width.
inline constexpr int LIBRARY_KEYPOINTS = 176;
// Keypoints of a library picture already reduced to its frame (grey or RGB): at most
// LIBRARY_KEYPOINTS (more on a tall page), spread over a grid so that every part of the
// picture keeps some.
LocalFeatures library_local_features(const Image& frame);
// Reduces a normalised picture to its frame first.
LocalFeatures library_local_features_of_normalized(const Image& normalized);

// Keypoints of a query picture (normalised): more of them, over all scales. `mirrored`
// finds them in the left-right mirror image of the picture instead.
LocalFeatures query_local_features(const Image& normalized, bool mirrored = false);

// The stored form: little-endian, version-independent layout (count, frame, positions,
// descriptors). decode returns nothing for bytes that are not such a record.
std::string encode_local_features(const LocalFeatures& features);
std::optional<LocalFeatures> decode_local_features(std::string_view bytes);

}  // namespace kelo::analysis
