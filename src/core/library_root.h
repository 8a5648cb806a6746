// A library folder as the configuration names it: its path and whether it takes part in
// indexing and search. Shared by every floor that walks, counts or searches libraries.
#pragma once
#include <string>

namespace kelo {

struct LibraryRoot {
  std::string path;
  bool enabled = true;
  bool operator==(const LibraryRoot&) const = default;
};

}  // namespace kelo
