/*
 * Reduces a picture with Lanczos resampling while its rows arrive one at a time. Each pushed row
 * is first reduced horizontally into a ring of ring_rows_ slots. As soon as the ring holds every
 * input row that the next output row's vertical window covers, that output row is resampled into
 * out_. Rows must be pushed in order, and take() succeeds only after every output row was
 * produced.
 */
#include "analysis/psd_resize.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kelo::analysis {

LanczosRowReducer::LanczosRowReducer(int in_width, int in_height, int out_width, int out_height, int channels)
    : in_w_(in_width), in_h_(in_height), out_w_(out_width), out_h_(out_height), ch_(channels),
      out_(out_width, out_height, channels) {
  if (in_width <= 0 || in_height <= 0 || out_width <= 0 || out_height <= 0 || channels <= 0)
    throw std::invalid_argument("bad reduction size");
  // Without a horizontal table the width stays the same, and push_row copies each row unchanged.
  if (out_w_ != in_w_) horiz_ = lanczos_table(in_w_, out_w_);
  if (out_h_ != in_h_) {
    vert_ = lanczos_table(in_h_, out_h_);
    // The ring holds ksize rows, the widest vertical window. Without a vertical table it stays at
    // 1 slot, and each row is copied out before the next one overwrites it.
    ring_rows_ = vert_->ksize;
  }
  const size_t stride = size_t(out_w_) * size_t(ch_);
  ring_.resize(size_t(ring_rows_) * stride);
  plane_in_.resize(size_t(in_w_) * size_t(ch_));
  plane_out_.resize(size_t(out_w_));
  if (vert_) window_.resize(size_t(vert_->ksize));
}

void LanczosRowReducer::push_row(const uint8_t* row) {
  const int y = next_in_++;
  // Rows past in_height still advance next_in_ but are otherwise ignored.
  if (y >= in_h_) return;
  // Rows outside every vertical window are never needed.
  if (vert_ && (y < vert_->start.front() || y >= vert_->start.back() + vert_->count.back())) return;
  const size_t stride = size_t(out_w_) * size_t(ch_);
  uint8_t* dst = &ring_[size_t(y % ring_rows_) * stride];
  if (!horiz_) {
    std::memcpy(dst, row, stride);
  } else if (ch_ == 1) {
    resample_plane_row(row, *horiz_, dst);
  } else {
    const size_t w = size_t(in_w_);
    // An RGB row is split into three planes in one pass. Other channel counts are gathered plane
    // by plane inside the loop.
    if (ch_ == 3) split_rgb_row(row, &plane_in_[0], &plane_in_[w], &plane_in_[2 * w], in_w_);
    for (int c = 0; c < ch_; ++c) {
      uint8_t* plane = &plane_in_[size_t(c) * w];
      if (ch_ != 3)
        for (size_t x = 0; x < w; ++x) plane[x] = row[x * size_t(ch_) + size_t(c)];
      resample_plane_row(plane, *horiz_, plane_out_.data());
      for (int x = 0; x < out_w_; ++x) dst[size_t(x) * size_t(ch_) + size_t(c)] = plane_out_[size_t(x)];
    }
  }
  emit_ready_rows();
}

void LanczosRowReducer::emit_ready_rows() {
  const size_t stride = size_t(out_w_) * size_t(ch_);
  if (!vert_) {
    // With the height unchanged, each stored row is one output row, sent on at once.
    if (next_out_ < out_h_) std::memcpy(out_.row(next_out_++), ring_.data(), stride);
    return;
  }
  while (next_out_ < out_h_) {
    const int first = vert_->start[size_t(next_out_)], n = vert_->count[size_t(next_out_)];
    if (first + n > next_in_) return;  // window not complete yet
    // Ring slots are taken modulo ring_rows_. For example, first=5, n=3 and ring_rows_=4 give
    // slots 1, 2 and 3.
    for (int t = 0; t < n; ++t) window_[size_t(t)] = &ring_[size_t((first + t) % ring_rows_) * stride];
    // The weights of output row r start at r * ksize in the table.
    resample_rows(window_.data(), &vert_->weights[size_t(next_out_) * size_t(vert_->ksize)], n, stride,
                  out_.row(next_out_));
    ++next_out_;
  }
}

Image LanczosRowReducer::take() {
  // Throws while output rows are still missing, which happens when fewer than in_height rows were
  // pushed.
  if (next_out_ < out_h_) throw std::logic_error("reduction is missing input rows");
  return std::move(out_);
}

}  // namespace kelo::analysis
