// Antialiased Lanczos-3 reduction fed one input row at a time, for pictures too large to
// hold whole (the composites of multi-gigabyte Photoshop documents). It uses the tables and
// row passes of the whole-picture resampler, so a streamed reduction gives the same pixels;
// only the window of horizontally reduced rows that the next output row needs is kept.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/image.h"
#include "analysis/resample.h"

namespace kelo::analysis {

class LanczosRowReducer {
 public:
  LanczosRowReducer(int in_width, int in_height, int out_width, int out_height, int channels);
  // Rows must come in order, each in_width * channels bytes.
  void push_row(const uint8_t* row);
  // The finished picture, once all in_height rows were pushed.
  Image take();

 private:
  void emit_ready_rows();

  int in_w_, in_h_, out_w_, out_h_, ch_;
  std::shared_ptr<const LanczosTable> horiz_, vert_;  // vert_ null when the height stays
  int next_in_ = 0;    // index of the next input row
  int next_out_ = 0;   // index of the next output row
  int ring_rows_ = 1;  // horizontally reduced rows kept, indexed by input row modulo this
  std::vector<uint8_t> ring_;
  std::vector<uint8_t> plane_in_, plane_out_;
  std::vector<const uint8_t*> window_;  // the ring rows of one output row
  Image out_;
};

}  // namespace kelo::analysis
