/*
 * Saves a SearchCache's columns to one file and maps such a file back as a read-only cache. The
 * writer puts each column raw, at a 64-byte boundary in Section order, into a temporary file, adds
 * the header with both checksums at offset 0, and renames the file into place. The loader checks
 * header, counts, layout and payload checksum, then points each column span into a shared mapping
 * that the cache's storage keeps alive. Last, it checks that every index stays inside its column.
 */
#include "search/cache_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "core/fs_util.h"

namespace kelo::search {

namespace snapshot_detail {

constexpr char MAGIC[8] = {'K', 'E', 'L', 'O', 'S', 'C', 'C', '\0'};
// Bump whenever the layout of the header or of any column changes.
constexpr uint32_t VERSION = 1;
// Stored in native order. The columns are raw native numbers, so a file made on a machine of the
// other byte order reads this as another value and is rejected.
constexpr uint32_t BYTE_ORDER_MARK = 0x01020304;
// Every section offset is a multiple of this and mmap's base is page aligned, so each column's
// elements sit at addresses aligned for their type.
constexpr uint64_t ALIGN = 64;

// Enumerator order is the order of the sections in the file; the loader requires their offsets to
// ascend in it.
enum Section : int {
  PHASH, DHASH, COLOR_NORM, COLOR_ZERO, ASPECT_RATIO, ASPECT_LEVEL, IMAGE_OF, PATH_OF, IS_REGION, REGION_Y,
  REGION_HEIGHT, IMAGES, PATH_SPANS, TEXT, SECTION_COUNT
};

// Written and read as raw bytes, so any change to these fields changes the file layout.
struct Header {
  char magic[8];
  uint32_t version;
  uint32_t byte_order;
  int64_t sig_images;
  double sig_images_indexed_at;
  int64_t sig_regions;
  double sig_regions_indexed_at;
  uint64_t n, image_count, tile_count, path_count, text_bytes;
  int64_t orphan_tiles;
  uint64_t section_offset[SECTION_COUNT];
  uint64_t section_bytes[SECTION_COUNT];
  uint64_t file_bytes;
  uint64_t payload_checksum;  // of every byte after the header
  uint64_t header_checksum;   // of the header's bytes before this field
};
static_assert(std::is_trivially_copyable_v<Header>);
static_assert(std::is_trivially_copyable_v<SearchCache::ImageEntry>);
static_assert(std::is_trivially_copyable_v<PathSpan>);

// sizeof(Header) rounded up to ALIGN. With the fields as declared the header takes 344 bytes, and
// (344 + 63) / 64 * 64 = 384.
constexpr uint64_t PAYLOAD_START = (sizeof(Header) + ALIGN - 1) / ALIGN * ALIGN;

// A fast 64-bit checksum in the manner of xxHash64 (four independent multiply-rotate lanes
// over 32-byte blocks): it catches damaged and torn files at several GB/s, so checking a
// million candidates' columns at start costs a few tens of milliseconds. It is no defence
// against deliberate forgery, which the bounds checks of the loader cover.
class Checksum {
 public:
  // Partial blocks wait in buffer_, so the digest is the same however the input is split. For
  // example, 10 bytes then 30 bytes: the first 10 are buffered, 22 more fill one block, and the
  // last 8 stay buffered.
  void update(const void* data, size_t length) {
    if (length == 0) return;  // empty columns may hand over a null pointer
    auto p = static_cast<const uint8_t*>(data);
    total_ += length;
    if (buffered_ > 0) {
      const size_t take = std::min(length, sizeof(buffer_) - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      length -= take;
      if (buffered_ < sizeof(buffer_)) return;
      block(buffer_);
      buffered_ = 0;
    }
    for (; length >= 32; p += 32, length -= 32) block(p);
    if (length > 0) std::memcpy(buffer_, p, length);
    buffered_ = length;
  }

  // Reads the state without changing it: it folds the lanes, adds the total length, then mixes in
  // the buffered tail.
  uint64_t digest() const {
    uint64_t h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
    for (uint64_t v : v_) h = (h ^ round(0, v)) * P1 + P4;
    h += total_;
    size_t i = 0;
    for (; i + 8 <= buffered_; i += 8) h = rotl(h ^ round(0, load64(buffer_ + i)), 27) * P1 + P4;
    for (; i < buffered_; ++i) h = rotl(h ^ (buffer_[i] * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr uint64_t P1 = 11400714785074694791ULL, P2 = 14029467366897019727ULL,
                            P3 = 1609587929392839161ULL, P4 = 9650029242287828579ULL, P5 = 2870177450012600261ULL;
  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t round(uint64_t acc, uint64_t input) { return rotl(acc + input * P2, 31) * P1; }
  void block(const uint8_t* p) {
    v_[0] = round(v_[0], load64(p));
    v_[1] = round(v_[1], load64(p + 8));
    v_[2] = round(v_[2], load64(p + 16));
    v_[3] = round(v_[3], load64(p + 24));
  }

  uint64_t v_[4] = {P1 + P2, P2, 0, 0 - P1};
  uint8_t buffer_[32] = {};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// Covers every field before header_checksum, including file_bytes and payload_checksum, so it must
// be computed after both are set.
uint64_t header_checksum(const Header& h) {
  Checksum c;
  c.update(&h, offsetof(Header, header_checksum));
  return c.digest();
}

struct SectionBytes {
  const void* data;
  uint64_t bytes;
};

// An empty column may give a null pointer with zero bytes, which write_all and Checksum::update
// both leave alone.
template <typename T>
SectionBytes bytes_of(std::span<const T> column) {
  return {column.data(), column.size_bytes()};
}

// Expected byte size of every section for the counts in `h`.
void expected_sizes(const Header& h, uint64_t out[SECTION_COUNT]) {
  out[PHASH] = h.n * 8;
  out[DHASH] = h.n * 8;
  out[COLOR_NORM] = h.n * 64 * sizeof(float);
  out[COLOR_ZERO] = h.n;
  out[ASPECT_RATIO] = h.n * sizeof(double);
  out[ASPECT_LEVEL] = h.n;
  out[IMAGE_OF] = h.n * 4;
  out[PATH_OF] = h.n * 4;
  out[IS_REGION] = h.n;
  out[REGION_Y] = h.n * 4;
  out[REGION_HEIGHT] = h.n * 4;
  out[IMAGES] = h.image_count * sizeof(SearchCache::ImageEntry);
  out[PATH_SPANS] = h.path_count * sizeof(PathSpan);
  out[TEXT] = h.text_bytes;
}

// Closes on every exit path. release() hands the descriptor over so the writer can close it itself
// and check the result.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so this loops, sending at most 1 GiB per call and
// retrying on EINTR. Any other error throws.
void write_all(int fd, const void* data, size_t length, const std::string& path) {
  auto p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t w = ::write(fd, p, std::min<size_t>(length, size_t{1} << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    p += w;
    length -= static_cast<size_t>(w);
  }
}

// A read-only mapping of a whole file, unmapped with the last record that uses it.
struct Mapping {
  void* address = MAP_FAILED;
  size_t length = 0;
  ~Mapping() {
    if (address != MAP_FAILED) ::munmap(address, length);
  }
};

// Bounds a crafted or damaged file could break: every index and span must stay inside its
// column before any search follows it.
bool columns_consistent(const SearchCache& c) {
  const uint64_t images = c.images.size(), paths = c.path_spans.size(), text = c.text.size();
  uint64_t tiles = 0;
  uint32_t previous_path = 0;
  for (size_t i = 0; i < c.n; ++i) {
    if (c.image_of[i] >= images || c.path_of[i] >= paths || c.path_of[i] < previous_path) return false;
    if (c.is_region[i] > 1) return false;
    previous_path = c.path_of[i];
    tiles += c.is_region[i];
  }
  if (tiles != c.tile_count || c.n - tiles != c.image_count) return false;
  for (const SearchCache::ImageEntry& e : c.images) {
    // Summed in 64 bits, so a large offset plus a length cannot wrap back inside the text.
    if (uint64_t{e.name_offset} + e.name_length > text) return false;
  }
  for (const PathSpan& s : c.path_spans) {
    if (uint64_t{s.offset} + s.length > text) return false;
  }
  return true;
}

// Temporary files of writers that died mid-write (a snapshot is hundreds of megabytes at a
// million candidates): removed once they are an hour old, so a writer still at work is spared.
void remove_abandoned_temporaries(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dest(path);
  const std::string prefix = dest.filename().string() + ".";
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::directory_iterator it(dest.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 || !name.ends_with(".tmp"))
      continue;
    std::error_code time_ec;
    // On error last_write_time returns the minimum time, which is below any cutoff, so time_ec
    // must also be clear.
    if (fs::last_write_time(it->path(), time_ec) < cutoff && !time_ec) fs::remove(it->path(), time_ec);
  }
}

}  // namespace snapshot_detail

std::string cache_snapshot_path(const std::string& db_path) { return db_path + ".search-cache"; }

void write_cache_snapshot(const SearchCache& cache, const std::string& path) {
  using namespace snapshot_detail;
  if (cache.live || cache.overlay) throw ValueError("a patched search cache cannot be saved as a snapshot");
  Header h{};
  std::memcpy(h.magic, MAGIC, sizeof(MAGIC));
  h.version = VERSION;
  h.byte_order = BYTE_ORDER_MARK;
  h.sig_images = cache.sig.images;
  h.sig_images_indexed_at = cache.sig.images_indexed_at;
  h.sig_regions = cache.sig.regions;
  h.sig_regions_indexed_at = cache.sig.regions_indexed_at;
  h.n = cache.n;
  h.image_count = cache.image_count;
  h.tile_count = cache.tile_count;
  h.path_count = cache.path_spans.size();
  h.text_bytes = cache.text.size();
  h.orphan_tiles = cache.orphan_tiles;
  // Indexed by Section, so this order must match the enum.
  const SectionBytes sections[SECTION_COUNT] = {
      bytes_of(cache.phash),        bytes_of(cache.dhash),     bytes_of(cache.color_norm),
      bytes_of(cache.color_zero),   bytes_of(cache.aspect_ratio), bytes_of(cache.aspect_level),
      bytes_of(cache.image_of),     bytes_of(cache.path_of),   bytes_of(cache.is_region),
      bytes_of(cache.region_y),     bytes_of(cache.region_height), bytes_of(cache.images),
      bytes_of(cache.path_spans),   {cache.text.data(), cache.text.size()}};

  remove_abandoned_temporaries(path);
  const std::filesystem::path temp = temp_path_beside(path);
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_os_error(errno, temp.string());
  try {
    static const char zeros[ALIGN] = {};
    // The header is written last, at offset 0, once the offsets and checksums are known. The gap
    // between the header's end and PAYLOAD_START is never written and is not checksummed.
    if (::lseek(fd.get(), static_cast<off_t>(PAYLOAD_START), SEEK_SET) < 0) throw_os_error(errno, temp.string());
    Checksum payload;
    uint64_t offset = PAYLOAD_START;
    for (int s = 0; s < SECTION_COUNT; ++s) {
      // Pads up to the next multiple of ALIGN; the outer % makes an aligned offset pad 0 rather
      // than 64. For example, 400 pads 48 up to 448, while 384 pads 0.
      const uint64_t padding = (ALIGN - offset % ALIGN) % ALIGN;
      write_all(fd.get(), zeros, padding, temp.string());
      // The padding is checksummed too, because the loader hashes every byte from PAYLOAD_START to
      // the end.
      payload.update(zeros, padding);
      offset += padding;
      h.section_offset[s] = offset;
      h.section_bytes[s] = sections[s].bytes;
      write_all(fd.get(), sections[s].data, sections[s].bytes, temp.string());
      payload.update(sections[s].data, sections[s].bytes);
      offset += sections[s].bytes;
    }
    h.file_bytes = offset;
    h.payload_checksum = payload.digest();
    h.header_checksum = header_checksum(h);
    if (::pwrite(fd.get(), &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) throw_os_error(errno, temp.string());
    // No fsync: a file torn by a crash fails its checksum and is rebuilt, which costs less
    // than making every build wait for the disk.
    if (::close(fd.release()) != 0) throw_os_error(errno, temp.string());
    std::error_code ec;
    // Replaces any existing snapshot in one step, so a reader opens either the old file or the
    // complete new one.
    std::filesystem::rename(temp, path, ec);
    if (ec) throw_os_error(ec.value(), path);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    throw;
  }
}

// Every check below returns nullptr rather than throwing, and the header checksum is verified
// before any count in it is trusted.
std::shared_ptr<const SearchCache> load_cache_snapshot(const std::string& path) {
  using namespace snapshot_detail;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < PAYLOAD_START)
    return nullptr;
  Header h{};
  if (::pread(fd.get(), &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) return nullptr;
  if (std::memcmp(h.magic, MAGIC, sizeof(MAGIC)) != 0 || h.version != VERSION || h.byte_order != BYTE_ORDER_MARK ||
      h.header_checksum != header_checksum(h) || h.file_bytes != static_cast<uint64_t>(st.st_size))
    return nullptr;
  // Counts bounded before any multiplication, so no size below can overflow.
  constexpr uint64_t MAX_COUNT = uint64_t{1} << 32;
  // Keeping n below 2^32 keeps the largest product, n * 64 * sizeof(float), well inside 64 bits.
  // image_count plus tile_count must equal n.
  if (h.n >= MAX_COUNT || h.image_count > h.n || h.tile_count != h.n - h.image_count || h.path_count > h.n ||
      h.text_bytes >= MAX_COUNT)
    return nullptr;
  uint64_t expected[SECTION_COUNT];
  expected_sizes(h, expected);
  uint64_t end = PAYLOAD_START;
  for (int s = 0; s < SECTION_COUNT; ++s) {
    // Sections must be aligned, ascend without overlap and stay inside the file; comparing against
    // file_bytes - offset avoids overflow. For example, a section at 384 of 8000 bytes ends at
    // 8384, so the next may start at 8384 or any later multiple of 64.
    if (h.section_bytes[s] != expected[s] || h.section_offset[s] % ALIGN != 0 || h.section_offset[s] < end ||
        h.section_offset[s] > h.file_bytes || h.section_bytes[s] > h.file_bytes - h.section_offset[s])
      return nullptr;
    end = h.section_offset[s] + h.section_bytes[s];
  }

  auto mapping = std::make_shared<Mapping>();
  mapping->length = static_cast<size_t>(h.file_bytes);
  // The mapping stays valid after fd closes on return, and its length is never zero, since
  // file_bytes is at least PAYLOAD_START.
  mapping->address = ::mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapping->address == MAP_FAILED) return nullptr;
  const auto* base = static_cast<const uint8_t*>(mapping->address);

  // The checksum reads every page once; pages are let go behind it, so checking does not
  // raise the process's memory by the whole file (a search touches a few percent of the
  // colour rows; the pages it needs come back from the page cache).
  {
    Checksum payload;
    constexpr size_t CHUNK = size_t{8} << 20;
    ::madvise(mapping->address, mapping->length, MADV_SEQUENTIAL);
    // Hashes 8 MiB at a time. from rounds the chunk start down to a page boundary because madvise
    // needs one: with 4096-byte pages, at = 384 gives from = 0.
    for (size_t at = PAYLOAD_START; at < mapping->length; at += CHUNK) {
      const size_t length = std::min(CHUNK, mapping->length - at);
      payload.update(base + at, length);
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      const size_t from = at / page * page;
      ::madvise(const_cast<uint8_t*>(base) + from, at + length - from, MADV_DONTNEED);
    }
    ::madvise(mapping->address, mapping->length, MADV_NORMAL);
    if (payload.digest() != h.payload_checksum) return nullptr;
  }

  auto cache = std::make_shared<SearchCache>();
  cache->sig = DbSignature{h.sig_images, h.sig_images_indexed_at, h.sig_regions, h.sig_regions_indexed_at};
  cache->n = static_cast<size_t>(h.n);
  cache->image_count = static_cast<size_t>(h.image_count);
  cache->tile_count = static_cast<size_t>(h.tile_count);
  cache->orphan_tiles = h.orphan_tiles;
  // The element count is exact because each section's size was checked against count times element
  // size.
  auto column = [&]<typename T>(std::span<const T>& out, Section s) {
    out = std::span<const T>(reinterpret_cast<const T*>(base + h.section_offset[s]), h.section_bytes[s] / sizeof(T));
  };
  column(cache->phash, PHASH);
  column(cache->dhash, DHASH);
  column(cache->color_norm, COLOR_NORM);
  column(cache->color_zero, COLOR_ZERO);
  column(cache->aspect_ratio, ASPECT_RATIO);
  column(cache->aspect_level, ASPECT_LEVEL);
  column(cache->image_of, IMAGE_OF);
  column(cache->path_of, PATH_OF);
  column(cache->is_region, IS_REGION);
  column(cache->region_y, REGION_Y);
  column(cache->region_height, REGION_HEIGHT);
  column(cache->images, IMAGES);
  column(cache->path_spans, PATH_SPANS);
  cache->text = std::string_view(reinterpret_cast<const char*>(base + h.section_offset[TEXT]), h.section_bytes[TEXT]);
  // From here the mapping lives as long as the cache; if the check below fails, dropping the cache
  // unmaps it.
  cache->storage = std::move(mapping);
  if (!columns_consistent(*cache)) return nullptr;
  return cache;
}

}  // namespace kelo::search
