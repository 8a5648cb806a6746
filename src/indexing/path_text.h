// Lexical path normalisation as the index runs compare paths: purely textual, never
// touching the file system, so a dead share cannot block a comparison.
#pragma once
#include "core/text_util.h"
#include <string>
#include <string_view>

#include "platform/os.h"

namespace kelo::indexing {

// Collapses repeated separators, "." and ".." components and drops a trailing separator,
// by the rules of `os` (on Windows "/" becomes "\" and drive and UNC prefixes are kept).
// An empty path gives ".".
std::string lexical_normpath(std::string_view path, platform::Os os = platform::current_os());

// The platform's separator as text: "\" on Windows, "/" elsewhere.
std::string_view path_separator(platform::Os os = platform::current_os());

// Last component of a path ("/" and, on Windows, "\" separate); "" for an empty path.
std::string last_path_component(std::string_view path, platform::Os os = platform::current_os());

}  // namespace kelo::indexing
