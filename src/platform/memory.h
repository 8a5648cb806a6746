// Process-wide memory tuning for picture work.
#pragma once

namespace kelo::platform {

// Every fingerprint decodes a picture of up to tens of megabytes and frees it a moment
// later. By default the C library maps each such buffer fresh from the kernel and unmaps it
// on free, so every picture pays for page faults across its whole size (a quarter of the
// time of decoding it). This keeps buffers up to 128 MB on the heap and keeps up to 128 MB
// of freed heap for the next picture. Call once at start, before threads exist.
void keep_picture_buffers_for_reuse();

}  // namespace kelo::platform
