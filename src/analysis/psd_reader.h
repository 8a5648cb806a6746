// Our own reader of Photoshop documents (PSD and PSB): the file header, the image-resource
// section and the merged composite Photoshop stores after the layers. Layers are never read,
// so a multi-gigabyte document costs only its composite, which is decoded row by row and
// reduced while it is read: memory follows the output size, not the document size.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "analysis/image.h"

namespace kelo::analysis {

// True when the first 4 bytes are "8BPS"; false on any read error.
bool has_photoshop_signature(const std::string& path);

// (width, height) from the header; none when the signature is wrong, either value is 0 or
// the header cannot be read.
std::optional<std::pair<int64_t, int64_t>> read_photoshop_dimensions(const std::string& path);

// The JPEG bytes of the embedded thumbnail. The first resource 1036 or 1033 decides: when its
// data does not start like a JPEG there is none, whatever later resources hold. Only the
// header and the resource section are read. Never throws.
std::optional<std::string> read_photoshop_thumbnail_jpeg(const std::string& path);
std::optional<std::string> read_photoshop_thumbnail_jpeg_from_memory(std::string_view data);

enum class PsdCompositeOutcome {
  Ok,
  NoMergedData,  // saved without compatibility: the stored composite is blank
  Unsupported,   // a layout this reader does not decode (another decoder may)
  Damaged,       // malformed or truncated
};

struct PsdCompositeResult {
  PsdCompositeOutcome outcome = PsdCompositeOutcome::Damaged;
  Image image;         // when Ok: 8-bit L (grey-like modes) or RGB, at most max_width wide
  std::string detail;  // why there is no image, for logs and tests
};

// Reads the merged composite, converts it to 8 bits and to L or RGB, and when it is wider
// than `max_width` (> 0) reduces it to exactly that width with antialiased Lanczos
// resampling, the height rounded half to even. Never throws.
PsdCompositeResult read_psd_composite(const std::string& path, int max_width);
PsdCompositeResult read_psd_composite_from_memory(std::string_view data, int max_width);

}  // namespace kelo::analysis
