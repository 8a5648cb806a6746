// The pure parts of the media routes: the placeholder picture shown instead of a broken
// image, the preview size rule, and the path arithmetic that keeps an open request inside
// the library ("." and ".." resolved before any containment test).
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "paths/share_mapping.h"

namespace kelo::service {

inline constexpr int PREVIEW_MAX_SIDE = 1600;
inline constexpr int PREVIEW_MIN_DESIGN_WIDTH = 900;

// An SVG of `width` × `height`: a light grey rectangle with `text` centred.
std::string placeholder_svg(int width, int height, const std::string& text, int font_size);

// The size of a `width` × `height` picture shrunk to fit `max_side` × `max_side` with its
// aspect kept; never enlarged.
std::pair<int, int> preview_fit_size(int width, int height, int max_side);

// A Windows path ("\\host\share\..." or "X:\...", "/" accepted as separator) with "." and
// ".." segments resolved and "\" separators; none when ".." would climb above the share or
// the drive.
std::optional<std::string> resolve_windows_dot_segments(const std::string& path);

// An smb:// URL with "." and ".." segments removed (also when written as percent escapes);
// none when ".." would climb above the host.
std::optional<std::string> resolve_url_dot_segments(const std::string& url);

// The UNC form of an SMB URL under `mapping`: its Windows root, then the relative part
// percent-decoded with "/" turned into "\"; none when the URL is not under the mapping.
std::optional<std::string> smb_url_to_unc(const std::string& url, const paths::ShareMapping& mapping);

}  // namespace kelo::service
