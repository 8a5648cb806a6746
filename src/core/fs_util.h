// File helpers every subsystem shares: whole-file reads and the one way to write a file
// so that readers never see it half-written (temporary name beside it, then rename).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace kelo {

namespace fs = std::filesystem;

// Whole file as bytes; throws FileNotFoundError / OSError with the system's message.
std::string read_file(const fs::path& path);

// A number for the calling thread, stable for its life, used in temporary file names.
unsigned long current_thread_number();

// A temporary name beside `dest` that is unique to this process and thread:
// "<dest>.<pid>.<thread>.tmp". Cache cleaners recognise the ".tmp" suffix.
fs::path temp_path_beside(const fs::path& dest);

// Writes `data` to a temporary file beside `dest`, flushes it and renames it over `dest`.
// Creates missing parent folders. `temp` names the temporary file when a caller's file
// format fixes it (default: temp_path_beside). On failure the temporary file is removed
// and an OSError is thrown; `dest` is then untouched.
void write_file_atomic(const fs::path& dest, std::string_view data, const fs::path& temp = {});

// Expands a leading "~" (alone or followed by a separator) to the home folder.
std::string expand_user(const std::string& path);

// The home folder ($HOME, else the password database).
std::string home_dir();

// Seconds since the epoch as a real number.
double now_seconds();

}  // namespace kelo
