/*
 * Reads and changes whether the service starts at user login. On macOS it writes or removes a
 * launchd agent property list and reads its ProgramArguments back with a small XML reader. On
 * Windows it sets or deletes a value under the current user's Run key through a RunRegistry, which
 * tests can replace with FakeRunRegistry. Paths, the executable and the data folder come from
 * startup_context, which a ScopedStartupContext can override. Every change ends by reading the
 * status back, so the caller gets what is actually stored.
 */
#include "platform/launch_at_login.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelo::platform {

namespace launch_at_login_detail {

// One mutex guards both the context override and the installed registry pointer, so swapping and
// reading either cannot interleave.
std::mutex g_context_mutex;  // guards g_context_override and g_registry
std::optional<StartupContext> g_context_override;

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call, with a null buffer, returns the needed length in wide characters and the
  // second fills a string of that length. Because the explicit size is passed, no terminator is
  // counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  // The same two-step sizing as widen, counted in UTF-8 bytes.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
std::string system_message(LSTATUS status) { return std::system_category().message(static_cast<int>(status)); }

class SystemRunRegistry : public RunRegistry {
 public:
  RunValueQuery query(const std::string& name) override {
    RunValueQuery q;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, widen(STARTUP_RUN_KEY).c_str(), 0, KEY_READ, &key);
    // A missing Run key is not an error. It returns the default query, which this code uses for an
    // absent value.
    if (status == ERROR_FILE_NOT_FOUND) return q;
    if (status != ERROR_SUCCESS) return failed(system_message(status));
    DWORD type = 0, size = 0;
    std::wstring wname = widen(name);
    // Queried first with no buffer, only to learn the type and the size in bytes.
    status = RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // One extra zero-filled wide character guarantees a terminator when the stored data lacks
      // one. wcsnlen then cuts at the first zero, dropping stored terminators.
      std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
      status = RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
      buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
      if (status == ERROR_SUCCESS) {
        q.status = RunValueQuery::found;
        q.value = narrow(buffer);
      }
    } else if (status == ERROR_SUCCESS) {
      status = ERROR_INVALID_DATA;  // a value of another type is no command line
    }
    RegCloseKey(key);
    // A value that is absent, or one deleted between the two reads, comes back as not found rather
    // than failed.
    if (status == ERROR_FILE_NOT_FOUND) return RunValueQuery{};
    if (status != ERROR_SUCCESS) return failed(system_message(status));
    return q;
  }
  void set(const std::string& name, const std::string& value) override {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, widen(STARTUP_RUN_KEY).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) throw OSError(system_message(status));
    std::wstring data = widen(value);
    status = RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) throw OSError(system_message(status));
  }
  void remove(const std::string& name) override {
    HKEY key = nullptr;
    // The key is created if it is missing, and a missing value counts as success, so disabling
    // never fails just because nothing was stored.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, widen(STARTUP_RUN_KEY).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) throw OSError(system_message(status));
    status = RegDeleteValueW(key, widen(name).c_str());
    RegCloseKey(key);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) throw OSError(system_message(status));
  }

 private:
  static RunValueQuery failed(const std::string& error) {
    RunValueQuery q;
    q.status = RunValueQuery::failed;
    q.error = error;
    return q;
  }
};
#else
// Away from Windows there is no registry: nothing is ever stored there.
class SystemRunRegistry : public RunRegistry {
 public:
  RunValueQuery query(const std::string&) override { return {}; }
  // Off Windows, a query always reports not found, set always throws, and remove does nothing.
  void set(const std::string&, const std::string&) override { throw OSError("此系统没有 Windows 注册表"); }
  void remove(const std::string&) override {}
};
#endif

std::shared_ptr<RunRegistry>& installed_registry() {
  // Created on first use; ScopedRunRegistry replaces the pointer through this reference.
  static std::shared_ptr<RunRegistry> registry = std::make_shared<SystemRunRegistry>();
  return registry;
}

// Escapes the characters that could end element text early or break markup; the apostrophe is left
// as it is. The only caller writes escaped values as element text.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Encodes one code point as UTF-8; for example, 0xE9 takes the two-byte branch and gives C3 A9.
// Callers keep the value within 1 to 0x10FFFF, so the last branch never sees more than 21 bits.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A reader of XML property lists, enough for the documents launchd accepts: dict, array,
// string, key, true/false, integer, real, date and data, with entities and comments. No
// library on every system reads them, and the agent file is small. Any structural fault
// throws ValueError.
class PlistReader {
 public:
  // Keeps a reference to the text, so the string must outlive the reader.
  explicit PlistReader(const std::string& text) : s_(text) {}

  // Exactly one value must sit inside plist, and only blanks, declarations or comments may follow
  // the closing tag; any other trailing text fails.
  Json document() {
    skip_misc();
    Tag open = read_tag();
    if (open.name != "plist" || open.closing || open.empty) fail();
    Json value = read_value(next_tag_skipping());
    Tag close = next_tag_skipping();
    if (close.name != "plist" || !close.closing) fail();
    skip_misc();
    if (pos_ != s_.size()) fail();
    return value;
  }

 private:
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <name/>
  };

  [[noreturn]] static void fail() { throw ValueError("not a property list"); }

  void skip_blanks() {
    while (pos_ < s_.size() && std::string_view(" \t\r\n").find(s_[pos_]) != std::string_view::npos) ++pos_;
  }
  // Blanks, the XML declaration, a DOCTYPE and comments.
  void skip_misc() {
    for (;;) {
      skip_blanks();
      // Repeated until none of these starts at the current position, so they may appear in any
      // number and order.
      if (s_.compare(pos_, 5, "<?xml") == 0) skip_past("?>");
      else if (s_.compare(pos_, 9, "<!DOCTYPE") == 0) skip_past(">");
      else if (s_.compare(pos_, 4, "<!--") == 0) skip_past("-->");
      else return;
    }
  }
  void skip_past(const char* end) {
    // An unterminated construct fails instead of running on to the end of the text.
    size_t at = s_.find(end, pos_);
    if (at == std::string::npos) fail();
    pos_ = at + std::string_view(end).size();
  }
  Tag read_tag() {
    if (pos_ >= s_.size() || s_[pos_] != '<') fail();
    // Attributes are not parsed: the name ends at the first blank and the rest of the tag is
    // dropped, so the plist opening tag with its version reads simply as plist.
    size_t end = s_.find('>', pos_);
    if (end == std::string::npos) fail();
    std::string inner = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag tag;
    if (!inner.empty() && inner.front() == '/') {
      tag.closing = true;
      inner.erase(0, 1);
    }
    if (!inner.empty() && inner.back() == '/') {
      tag.empty = true;
      inner.pop_back();
    }
    size_t name_end = inner.find_first_of(" \t\r\n");
    tag.name = inner.substr(0, name_end);
    if (tag.name.empty()) fail();
    return tag;
  }
  Tag next_tag_skipping() {
    skip_misc();
    return read_tag();
  }
  // Character data up to the closing tag of `name`, entities decoded.
  std::string read_text(const std::string& name) {
    // Text runs to the next "<", which must close the same element. Nested tags, comments and
    // CDATA inside the text therefore fail.
    size_t end = s_.find('<', pos_);
    if (end == std::string::npos) fail();
    std::string raw = s_.substr(pos_, end - pos_);
    pos_ = end;
    Tag close = read_tag();
    if (!close.closing || close.name != name) fail();
    return decode_entities(raw);
  }
  // Only the five named entities and numeric references are accepted; "&#x41;" becomes "A" and
  // "&amp;" becomes "&". A bare "&" with no ";" after it fails.
  static std::string decode_entities(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string::npos) fail();
      std::string entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "lt") out += '<';
      else if (entity == "gt") out += '>';
      else if (entity == "amp") out += '&';
      else if (entity == "quot") out += '"';
      else if (entity == "apos") out += '\'';
      else if (entity.size() > 1 && entity[0] == '#') {
        bool hex = entity[1] == 'x';
        std::string digits = entity.substr(hex ? 2 : 1);
        // A limit of eight digits keeps stoul within range. Zero and values beyond the Unicode
        // range fail.
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
          fail();
        unsigned long cp = std::stoul(digits, nullptr, hex ? 16 : 10);
        if (cp == 0 || cp > 0x10FFFF) fail();
        append_utf8(out, cp);
      } else {
        fail();
      }
      // Resumes after the ";" of the entity.
      i = semi;
    }
    return out;
  }
  Json read_value(const Tag& tag) {
    if (tag.closing) fail();
    const std::string& n = tag.name;
    // Booleans may be written as an empty element or as an open tag directly followed by its
    // close.
    if (n == "true" || n == "false") {
      if (!tag.empty) {
        Tag close = next_tag_skipping();
        if (!close.closing || close.name != n) fail();
      }
      return n == "true";
    }
    // All scalar kinds are kept as strings without checking their content, so an integer element
    // holding 5 reads as "5".
    if (n == "string" || n == "key" || n == "integer" || n == "real" || n == "date" || n == "data")
      return tag.empty ? std::string() : read_text(n);
    if (n == "array") {
      Json list = Json::array();
      if (tag.empty) return list;
      for (;;) {
        Tag next = next_tag_skipping();
        if (next.closing) {
          if (next.name != "array") fail();
          return list;
        }
        list.push_back(read_value(next));
      }
    }
    if (n == "dict") {
      Json dict = Json::object();
      if (tag.empty) return dict;
      for (;;) {
        Tag next = next_tag_skipping();
        if (next.closing) {
          if (next.name != "dict") fail();
          return dict;
        }
        // Each entry must be a non-empty key followed by one value; a later duplicate key
        // overwrites the earlier one.
        if (next.name != "key" || next.empty) fail();
        std::string key = read_text("key");
        dict[key] = read_value(next_tag_skipping());
      }
    }
    // Any other element name fails.
    fail();
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// Every status starts disabled; the platform readers then fill in what they find.
Json base_status(Os os) {
  Json status = Json::object();
  status["supported"] = os == Os::MacOS || os == Os::Windows;
  status["enabled"] = false;
  status["platform"] = startup_platform_name(os);
  return status;
}

Json string_array(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

std::string run_value_path() { return std::string("HKEY_CURRENT_USER\\") + STARTUP_RUN_KEY + "\\" + STARTUP_RUN_VALUE_NAME; }

// enabled means only that the agent file exists, and an error while checking counts as no file.
// Stored ProgramArguments replace the expected ones when the file parses and lists any. An
// unreadable file keeps enabled true but adds the unreadable message.
Json read_macos_status(const std::string& host, int port) {
  Json status = base_status(Os::MacOS);
  const fs::path agent = startup_agent_path();
  std::error_code ec;
  const bool exists = fs::exists(agent, ec);
  status["enabled"] = exists;
  status["label"] = STARTUP_AGENT_LABEL;
  status["path"] = agent.string();
  std::vector<std::string> arguments = startup_program_arguments(host, port);
  if (exists) {
    try {
      std::optional<std::vector<std::string>> stored = plist_program_arguments(read_file(agent));
      if (!stored) throw ValueError("not a property list");
      if (!stored->empty()) arguments = *stored;
    } catch (const std::exception&) {
      status["message"] = STARTUP_UNREADABLE_MESSAGE;
    }
  }
  status["program_arguments"] = string_array(arguments);
  return status;
}

}  // namespace launch_at_login_detail

using namespace launch_at_login_detail;

// An installed override wins, with the lock held only while reading it. Otherwise a fresh context
// is built on each call, and the executable is resolved to its canonical path, falling back to the
// raw path when that is empty or cannot be resolved.
StartupContext startup_context() {
  {
    std::lock_guard lock(g_context_mutex);
    if (g_context_override) return *g_context_override;
  }
  StartupContext context;
  context.home = home_dir();
  context.data_dir = data_dir();
  context.app_dir = program_dir();
  std::error_code ec;
  std::string exe = current_executable();
  fs::path resolved = exe.empty() ? fs::path() : fs::canonical(exe, ec);
  context.executable = ec || resolved.empty() ? exe : resolved.string();
  context.packaged = is_packaged();
  return context;
}

// The previous override is saved so that nested scopes restore in reverse order.
ScopedStartupContext::ScopedStartupContext(StartupContext context) {
  std::lock_guard lock(g_context_mutex);
  previous_ = g_context_override;
  g_context_override = std::move(context);
}

ScopedStartupContext::~ScopedStartupContext() {
  std::lock_guard lock(g_context_mutex);
  g_context_override = previous_;
}

std::shared_ptr<RunRegistry> run_registry() {
  std::lock_guard lock(g_context_mutex);
  return installed_registry();
}

// Like ScopedStartupContext, this saves the previous registry and reinstates it in the destructor.
ScopedRunRegistry::ScopedRunRegistry(std::shared_ptr<RunRegistry> registry) {
  std::lock_guard lock(g_context_mutex);
  previous_ = installed_registry();
  installed_registry() = std::move(registry);
}

ScopedRunRegistry::~ScopedRunRegistry() {
  std::lock_guard lock(g_context_mutex);
  installed_registry() = std::move(previous_);
}

void FakeRunRegistry::fail_reads(const std::string& error) {
  std::lock_guard lock(mutex_);
  read_error_ = error;
}

void FakeRunRegistry::fail_writes(const std::string& error) {
  std::lock_guard lock(mutex_);
  write_error_ = error;
}

// Returns a copy taken under the lock.
std::map<std::string, std::string> FakeRunRegistry::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

RunValueQuery FakeRunRegistry::query(const std::string& name) {
  std::lock_guard lock(mutex_);
  RunValueQuery q;
  // A non-empty read_error_ makes every query fail; setting it back to empty turns the failure
  // off.
  if (!read_error_.empty()) {
    q.status = RunValueQuery::failed;
    q.error = read_error_;
    return q;
  }
  auto it = values_.find(name);
  if (it == values_.end()) return q;
  q.status = RunValueQuery::found;
  q.value = it->second;
  return q;
}

void FakeRunRegistry::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  // While write_error_ is set, both set and remove throw and leave values_ unchanged.
  if (!write_error_.empty()) throw OSError(write_error_);
  values_[name] = value;
}

void FakeRunRegistry::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!write_error_.empty()) throw OSError(write_error_);
  values_.erase(name);
}

std::string startup_platform_name(Os os) {
  switch (os) {
    case Os::MacOS: return "darwin";
    case Os::Windows: return "win32";
    // Every system other than macOS and Windows reports "linux".
    default: return "linux";
  }
}

bool startup_supported() { return current_os() == Os::MacOS || current_os() == Os::Windows; }

fs::path startup_agent_path() {
  return startup_context().home / "Library" / "LaunchAgents" / (std::string(STARTUP_AGENT_LABEL) + ".plist");
}

std::vector<std::string> startup_program_arguments(const std::string& host, int port) {
  StartupContext context = startup_context();
  if (context.packaged) return {context.executable};
  return {context.executable, "app", "--host", host.empty() ? "0.0.0.0" : host, "--port", std::to_string(port)};
}

std::string startup_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& arg : arguments) {
    if (!line.empty()) line += ' ';
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');  // doubled, then one escaping the quote
        line += '"';
      } else {
        line.append(backslashes, '\\');
        line += c;
      }
      backslashes = 0;
    }
    // Backslashes before the closing quote are doubled so that it stays a quote.
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line += '"';
  }
  return line;
}

// Every value passes through xml_escape. RunAtLoad starts the agent at login, and KeepAlive false
// keeps launchd from restarting it after it exits. Both logs go to the data folder, which
// set_startup_enabled creates before writing.
std::string startup_agent_plist(const std::vector<std::string>& arguments) {
  StartupContext context = startup_context();
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  auto key_string = [&](const char* key, const std::string& value) {
    xml += "\t<key>" + std::string(key) + "</key>\n\t<string>" + xml_escape(value) + "</string>\n";
  };
  key_string("Label", STARTUP_AGENT_LABEL);
  xml += "\t<key>ProgramArguments</key>\n\t<array>\n";
  for (const std::string& arg : arguments) xml += "\t\t<string>" + xml_escape(arg) + "</string>\n";
  xml += "\t</array>\n";
  xml += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  xml += "\t<key>KeepAlive</key>\n\t<false/>\n";
  key_string("WorkingDirectory", context.app_dir.string());
  key_string("StandardOutPath", (context.data_dir / "startup.log").string());
  key_string("StandardErrorPath", (context.data_dir / "startup-error.log").string());
  xml += "</dict>\n</plist>\n";
  return xml;
}

// Returns no value when the text is not a property list or its top value is not a dict. A dict
// without a ProgramArguments array gives an empty list, and non-string items are skipped.
std::optional<std::vector<std::string>> plist_program_arguments(const std::string& text) {
  Json doc;
  try {
    doc = PlistReader(text).document();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  std::vector<std::string> arguments;
  auto it = doc.find("ProgramArguments");
  if (it != doc.end() && it->is_array())
    for (const Json& item : *it)
      if (item.is_string()) arguments.push_back(item.get<std::string>());
  return arguments;
}

// The expected command line is reported until a stored value is found, which replaces it; a value
// of only blanks counts as disabled. A failed read keeps enabled false and adds the unreadable
// message.
Json read_windows_startup_status(const std::string& host, int port) {
  Json status = base_status(Os::Windows);
  std::vector<std::string> arguments = startup_program_arguments(host, port);
  status["path"] = run_value_path();
  status["command_line"] = startup_command_line(arguments);
  status["program_arguments"] = string_array(arguments);
  RunValueQuery q = run_registry()->query(STARTUP_RUN_VALUE_NAME);
  if (q.status == RunValueQuery::failed) {
    status["message"] = STARTUP_UNREADABLE_MESSAGE;
  } else if (q.status == RunValueQuery::found) {
    status["enabled"] = !trim_whitespace(q.value).empty();
    status["command_line"] = q.value;
  }
  return status;
}

Json read_startup_status(const std::string& host, int port) {
  const Os os = current_os();
  if (os == Os::MacOS) return read_macos_status(host, port);
  if (os == Os::Windows) return read_windows_startup_status(host, port);
  // Other systems get a disabled, unsupported status rather than an error.
  Json status = base_status(os);
  status["message"] = STARTUP_UNSUPPORTED_MESSAGE;
  return status;
}

Json set_startup_enabled(bool enabled, const std::string& host, int port) {
  const Os os = current_os();
  Json status;
  if (os == Os::MacOS) {
    const fs::path agent = startup_agent_path();
    if (enabled) {
      std::error_code ec;
      // Both folders are created first because the agent names log files in the data folder. The
      // write is atomic, so the agent file is never left half written.
      fs::create_directories(agent.parent_path(), ec);
      if (ec) throw_os_error(ec.value(), agent.parent_path().string());
      fs::create_directories(startup_context().data_dir, ec);
      if (ec) throw_os_error(ec.value(), startup_context().data_dir.string());
      write_file_atomic(agent, startup_agent_plist(startup_program_arguments(host, port)));
    } else {
      std::error_code ec;
      fs::remove(agent, ec);
      // Removing an agent that is already gone is not an error.
      if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec.value(), agent.string());
    }
    status = read_macos_status(host, port);
    status["message"] = enabled ? "已启用开机启动，下次登录 Mac 后自动打开" : "已关闭开机启动";
    return status;
  }
  if (os == Os::Windows) {
    // Registry failures propagate as OSError before any status is read back.
    if (enabled) run_registry()->set(STARTUP_RUN_VALUE_NAME, startup_command_line(startup_program_arguments(host, port)));
    else run_registry()->remove(STARTUP_RUN_VALUE_NAME);
    status = read_windows_startup_status(host, port);
    status["message"] = enabled ? "已启用开机启动，下次登录 Windows 后自动打开" : "已关闭开机启动";
    return status;
  }
  // Unlike reading the status, changing it on an unsupported system throws.
  throw ValueError(STARTUP_UNSUPPORTED_MESSAGE);
}

}  // namespace kelo::platform
