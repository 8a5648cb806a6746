// The getting-started tutorial: up to 50 illustrated steps every user can read and the
// administrator can rewrite, kept in "tutorial.json"; the built-in six steps stand in
// until it is rewritten and whenever the file holds none. Texts are stored as given: the
// front end shows them as text, never as markup.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>

#include "core/json_util.h"

namespace kelo::support {

inline constexpr const char* TUTORIAL_FILE_NAME = "tutorial.json";
inline constexpr std::size_t TUTORIAL_MAX_STEPS = 50;
inline constexpr std::size_t TUTORIAL_TITLE_MAX_CHARS = 100;
inline constexpr std::size_t TUTORIAL_BODY_MAX_CHARS = 4000;
inline constexpr std::size_t TUTORIAL_ICON_MAX_CHARS = 40;

std::filesystem::path tutorial_path();

// A fresh copy of the built-in six steps.
Json DEFAULT_TUTORIAL_STEPS();

// The stored steps that are objects, in order; the built-in steps when the file is
// missing, unreadable or malformed or its "steps" is missing, not a list or empty.
Json read_tutorial_steps();

// The steps to store for a submission, or none when it is refused: not a non-empty list,
// more than 50 elements, an element that is not an object, an empty or too long title, a
// too long body. An icon other than 0 to 40 of a-z, 0-9 and "-" becomes "pin".
std::optional<Json> sanitize_tutorial_steps(const Json& raw);

// Writes {"steps": steps} through a temporary file and a rename, under the tutorial lock.
void write_tutorial_steps(const Json& steps);

}  // namespace kelo::support
