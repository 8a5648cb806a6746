// Names and making of cache files. A thumbnail or preview is named by a digest of the
// file's identity, size and whole-second modification time, so a changed file gets new
// names and the same shared file seen from a Mac mount, a UNC path or a mapped drive gets
// the same names on every computer that shares the network cache.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "analysis/image.h"

namespace kelo::cache {

// Longest side limits of a thumbnail; pictures are scaled down to fit, never up.
inline constexpr int THUMBNAIL_MAX_WIDTH = 420;
inline constexpr int THUMBNAIL_MAX_HEIGHT = 360;
inline constexpr int THUMBNAIL_JPEG_QUALITY = 86;

// The machine-independent identity of a library path: "//host/share/rest" for files on a
// share (UNC paths, mapped drives, mounts covered by the installed state's share
// mappings), the path itself otherwise.
std::string cache_identity_path(const std::string& path);

// 40 lower-case hex digits: SHA-1 of "<identity>:<size>:<whole seconds of mtime>".
std::string cache_digest(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns);
std::string thumbnail_name(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns);
std::string preview_name(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns);
// The thumbnail's full path in the "thumbs" folder of the file's cache root.
std::string thumbnail_path(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns);

// The thumbnail size of a width × height picture: unchanged when it fits the box, else the
// largest size of the same aspect that fits (never scaled up).
std::pair<int, int> thumbnail_size(int width, int height);

// Makes the thumbnail from an already decoded picture unless a non-empty one exists; true
// when made now. `normalized_picture` (orientation applied, transparency on white) is asked
// for only when a thumbnail has to be made, so a caller that decoded the file for its
// fingerprint passes that picture and the file is decoded once. `reduced`, when given, is
// that picture already brought to its thumbnail_size (made in the fingerprint's pass over
// the rows) and is used as it is.
bool ensure_cached_thumbnail_from_picture(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                          const std::function<const analysis::Image&()>& normalized_picture,
                                          const analysis::Image* reduced = nullptr);

// Makes the thumbnail unless a non-empty one exists. true when made now, false when a
// valid one existed; throws when the image cannot be opened or the file cannot be written.
// Concurrent callers for one file are harmless: each writes its own temporary file and the
// last rename wins with identical content.
bool ensure_cached_thumbnail_values(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns,
                                    bool generate_design_preview = true);
// The same with size and modification time taken from `status`.
bool ensure_cached_thumbnail(const std::string& path, const struct stat& status, bool generate_design_preview = true);

// The thumbnail for an index row, made on demand. A file already at the thumbnail path is
// served as it is, so serving a cached thumbnail costs one lookup. Throws on failure.
std::string generate_thumbnail(const std::string& path, std::int64_t file_size, std::int64_t mtime_ns);

// Modification time of `status` in nanoseconds.
std::int64_t stat_mtime_ns(const struct stat& status);

}  // namespace kelo::cache
