// libFuzzer entry for the Photoshop reader: the thumbnail walk and the composite decoder
// must survive any bytes. A small width keeps each run's output small.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analysis/psd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kelo::analysis::read_photoshop_thumbnail_jpeg_from_memory(bytes);
  kelo::analysis::read_psd_composite_from_memory(bytes, 48);
  return 0;
}
