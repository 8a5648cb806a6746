/*
 * Implements the window-test helpers. A screenshot is taken with ImageMagick's import, decoded,
 * and reduced to a count of the splash blue and the standard deviation of its grey levels;
 * changed_pixels compares two screenshots. Child forks a program with an edited environment and
 * its output sent to files. Its pid_, status_ and reaped_ are shared by running, terminate and the
 * destructor, and a child is waited for only once.
 */
#include "desktop/desktop_fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "analysis/decode.h"

extern char** environ;

namespace kelo::desktop_test {

namespace {
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

Screen take_screenshot(const fs::path& file) {
  Screen s;
  auto r = platform::run_process({"import", "-window", "root", file.string()}, {.timeout_sec = 30});
  if (r.exit_code != 0) return s;
  try {
    // Read back through the program's own decoder, which starts the image library itself.
    analysis::Image image = analysis::decode_image_file(file.string());
    // Fewer than three channels cannot be tested for RGB, and an empty image would divide by zero
    // below.
    if (image.channels < 3 || image.empty()) return s;
    double sum = 0, sum_sq = 0;
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* p = image.row(y);
      for (int x = 0; x < image.width; ++x, p += image.channels) {
        if (p[0] == 37 && p[1] == 99 && p[2] == 235) ++s.brand_blue;
        const double grey = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        sum += grey;
        sum_sq += grey * grey;
      }
    }
    const double n = double(image.width) * image.height;
    // Variance is mean of squares minus square of mean; rounding can push it slightly below zero,
    // hence the clamp. An all-grey-100 screen gives 10000 − 10000 = 0.
    s.deviation = std::sqrt(std::max(0.0, sum_sq / n - (sum / n) * (sum / n)));
    s.pixels = std::move(image);
    s.ok = true;
  } catch (const std::exception&) {
  }
  return s;
}

long changed_pixels(const Screen& a, const Screen& b) {
  const analysis::Image &x = a.pixels, &y = b.pixels;
  // Screens of different shapes count every pixel of the first as changed.
  if (x.width != y.width || x.height != y.height || x.channels != y.channels) return long(x.width) * x.height;
  long changed = 0;
  // Steps one pixel at a time and compares only the first three channels; the break counts a pixel
  // once.
  for (size_t i = 0; i + 2 < x.pixels.size(); i += size_t(x.channels)) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(x.pixels[i + c]) - int(y.pixels[i + c])) > 32) {
        ++changed;
        break;
      }
    }
  }
  return changed;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
             const fs::path& output_dir, const std::string& name)
    : out_(output_dir / (name + ".out")), err_(output_dir / (name + ".err")) {
  std::vector<std::string> env;
  // Keeps the parent's entries except keys being changed; a change whose value is the "\x01unset"
  // marker removes the variable.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env_changes.count(key)) env.push_back(entry);
  }
  for (const auto& [key, value] : env_changes)
    if (value != "\x01unset") env.push_back(key + "=" + value);
  // Both pointer arrays are built before fork, so the child only opens files, redirects and execs;
  // execve needs a full path in args[0], and exit code 127 means exec failed.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string Child::output() const { return file_text(out_); }
std::string Child::errors() const { return file_text(err_); }

bool Child::running() {
  if (reaped_ || pid_ <= 0) return false;
  // Setting reaped_ stops later waits on a pid that is already gone.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int Child::terminate(double seconds) {
  if (running()) ::kill(pid_, SIGTERM);
  eventually([&] { return !running(); }, seconds);
  if (!reaped_) return -1;
  // A signal exit maps to 128 plus the signal, e.g. 137 for SIGKILL.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace kelo::desktop_test
