/*
 * Implements the error family: each Error records its type name and a demangled stack trace taken
 * when it is constructed. throw_os_error builds a message from an errno value and picks the
 * subclass by that value. error_type_name and error_stack_trace let logging treat any
 * std::exception the same way, giving standard exceptions fixed names.
 */
#include "core/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kelo {

Error::Error(const std::string& message, std::string_view type_name)
    : std::runtime_error(message), type_name_(type_name), stack_(capture_stack_trace(2)) {}

namespace {

// backtrace_symbols gives "binary(mangled+0x12) [0xaddr]": demangle the symbol part.
std::string readable_frame(const char* raw) {
  std::string line(raw);
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  // The raw line is returned unchanged when it has no symbol between '(' and '+', as in
  // "binary(+0x12)" for an unnamed frame.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  // A non-zero status means the text was not a mangled C++ name, such as a C symbol, and the line
  // is kept as it is.
  if (status != 0 || !demangled) return line;
  return line.substr(0, open + 1) + demangled.get() + line.substr(plus);
}

}  // namespace

std::string capture_stack_trace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  if (!symbols) return "";
  std::string out = "Traceback (most recent call last):\n";
  // Frames are written outermost first, so the innermost comes last under the "most recent call
  // last" heading.
  for (int i = n - 1; i >= skip; --i) {
    out += "  ";
    out += readable_frame(symbols.get()[i]);
    out += '\n';
  }
  return out;
}

void throw_os_error(int errno_value, const std::string& path) {
  std::string message = "[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value);
  if (!path.empty()) message += ": '" + path + "'";
  if (errno_value == ENOENT) throw FileNotFoundError(message);
  if (errno_value == EACCES || errno_value == EPERM) throw PermissionError(message);
  // ETIMEDOUT gives TimeoutError; every other value gives a plain OSError.
  if (errno_value == ETIMEDOUT) throw TimeoutError(message);
  throw OSError(message);
}

std::string error_type_name(const std::exception& e) {
  if (auto* k = dynamic_cast<const Error*>(&e)) return k->type_name();
  // invalid_argument and out_of_range, such as those thrown by std::stoi, are reported as
  // ValueError. Any other non-kelo exception apart from bad_alloc is reported as RuntimeError.
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e))
    return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "RuntimeError";
}

std::string error_stack_trace(const std::exception& e) {
  if (auto* k = dynamic_cast<const Error*>(&e)) return k->stack_trace();
  return "";
}

}  // namespace kelo
