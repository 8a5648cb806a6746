// The one family of failures the system raises. Each carries the user's message (Chinese
// where a user sees it), a stable type name that logs and error classification rely on,
// and the stack at the point of construction for the runtime log.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string_view type_name = "Exception");
  const std::string& type_name() const noexcept { return type_name_; }
  // Readable stack trace captured when the error was made ("" when unavailable).
  const std::string& stack_trace() const noexcept { return stack_; }

 private:
  std::string type_name_;
  std::string stack_;
};

#define KELO_ERROR_TYPE(Name, Base)                                                 \
  class Name : public Base {                                                         \
   public:                                                                           \
    explicit Name(const std::string& message, std::string_view type_name = #Name)    \
        : Base(message, type_name) {}                                                \
  }

KELO_ERROR_TYPE(OSError, Error);
KELO_ERROR_TYPE(FileNotFoundError, OSError);
KELO_ERROR_TYPE(PermissionError, OSError);
KELO_ERROR_TYPE(TimeoutError, OSError);
KELO_ERROR_TYPE(ValueError, Error);
KELO_ERROR_TYPE(UnidentifiedImageError, Error);
KELO_ERROR_TYPE(DatabaseError, Error);
KELO_ERROR_TYPE(RuntimeError, Error);

#undef KELO_ERROR_TYPE

// An OSError for `errno_value` in the operating system's words, e.g.
// "[Errno 2] No such file or directory: '/x'". ENOENT gives FileNotFoundError and
// EACCES/EPERM PermissionError, so callers can classify by type.
[[noreturn]] void throw_os_error(int errno_value, const std::string& path = "");

// Type name and message of any exception (std ones included) for logs and messages.
std::string error_type_name(const std::exception& e);
// Stack trace of a kelo::Error, or "" for other exceptions.
std::string error_stack_trace(const std::exception& e);

// The current stack as readable text, innermost frame last.
std::string capture_stack_trace(int skip = 1);

}  // namespace kelo
