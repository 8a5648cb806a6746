// Which file names an index run takes as images, by lower-cased extension.
#pragma once
#include <string_view>

namespace kelo::indexing {

bool is_image_file_name(std::string_view name);
bool is_design_file_name(std::string_view name);
bool is_photoshop_file_name(std::string_view name);  // ".psd" or ".psb"

}  // namespace kelo::indexing
