// Antialiased Lanczos-3 reduction fed one input row at a time, for pictures too large to
// hold whole (the composites of multi-gigabyte Photoshop documents). The arithmetic is the
// same fixed-point two-pass scheme as the whole-picture resampler, so a streamed reduction
// gives the same pixels; only a window of horizontally reduced rows is kept.
#pragma once
#include <cstdint>
#include <vector>

#include "analysis/image.h"

namespace kelo::analysis {

class LanczosRowReducer {
 public:
  LanczosRowReducer(int in_width, int in_height, int out_width, int out_height, int channels);
  // Rows must come in order, each in_width * channels bytes.
  void push_row(const uint8_t* row);
  // The finished picture, once all in_height rows were pushed.
  Image take();

 private:
  struct Coefficients {
    int ksize = 0;
    std::vector<int> bounds;   // per output pixel: first input index, number of taps
    std::vector<int32_t> k;    // per output pixel: ksize fixed-point weights
  };
  static Coefficients compute(int in_size, int out_size);
  void emit_ready_rows();

  int in_w_, in_h_, out_w_, out_h_, ch_;
  bool vertical_;
  Coefficients horiz_, vert_;
  int next_in_ = 0;    // index of the next input row
  int next_out_ = 0;   // index of the next output row
  int ring_rows_ = 0;  // horizontally reduced rows kept, indexed by input row modulo this
  std::vector<uint8_t> ring_;
  std::vector<int32_t> acc_;
  Image out_;
};

}  // namespace kelo::analysis
