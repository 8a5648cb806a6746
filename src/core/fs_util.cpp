/*
 * File-level helpers built directly on POSIX calls: whole-file reads, temporary names, a write
 * that replaces a file through a rename, home-folder expansion and a wall-clock time.
 * write_file_atomic calls temp_path_beside, which calls current_thread_number, so the temporary
 * file sits in the destination's folder and its name differs between processes and threads. System
 * errors go to throw_os_error together with the path involved.
 */
#include "core/fs_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "core/errors.h"

namespace kelo {

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path.string());
  std::string out;
  struct stat st {};
  // The size from fstat only reserves memory. Reading still runs to end of file, so a file that
  // grows, or one that reports size 0, is read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_os_error(err, path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

unsigned long current_thread_number() {
  return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 1000000007);
}

fs::path temp_path_beside(const fs::path& dest) {
  // Example: dest "/a/b.json" in process 42 on thread number 7 gives "/a/b.json.42.7.tmp".
  return fs::path(dest.string() + "." + std::to_string(::getpid()) + "." + std::to_string(current_thread_number()) +
                  ".tmp");
}

void write_file_atomic(const fs::path& dest, std::string_view data, const fs::path& temp) {
  std::error_code ec;
  // Errors here are ignored. If the folder could not be created, the open below fails and throws.
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
  fs::path tmp = temp.empty() ? temp_path_beside(dest) : temp;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, tmp.string());
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_os_error(err, tmp.string());
    }
    off += static_cast<size_t>(n);
  }
  // close is checked because a write error can first be reported there. The rename into place
  // happens only after close succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error(err, tmp.string());
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_os_error(err, dest.string());
  }
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() == 1) return home_dir();
  // Only "~" alone or followed by "/" or "\" is expanded. A form such as "~name/x" is returned
  // unchanged.
  if (path[1] == '/' || path[1] == '\\') return home_dir() + path.substr(1);
  return path;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kelo
