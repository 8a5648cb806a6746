// The native folder chooser the library page opens on the server machine: Finder's dialog
// through osascript on macOS, the desktop toolkit's dialog on Windows. It blocks the asking
// request until the user answers.
#pragma once
#include <string>

#include "core/json_util.h"

namespace kelo::service {

// A text quoted for an AppleScript line: backslashes doubled, double quotes escaped,
// wrapped in double quotes.
std::string applescript_string(const std::string& text);

// {"path": folder} or {"cancelled": true}; throws RuntimeError with the user's message when
// the chooser fails or the system has none.
Json choose_folder_dialog(const std::string& prompt, const std::string& start_path);

}  // namespace kelo::service
