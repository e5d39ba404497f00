#include "ui/XdgAutostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "support/Paths.h"
#include "support/Text.h"
#include "support/UniqueFd.h"

namespace lumivane {

namespace {

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The desktops of XDG_CURRENT_DESKTOP ("ubuntu:GNOME"), in order.
std::vector<std::string> currentDesktops() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view text = value ? value : "";
  std::vector<std::string> desktops;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(':'), text.size());
    if (end > 0) desktops.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return desktops;
}

// The items of a list value ("KDE;GNOME;"): `\;` is a semicolon inside an item, and the
// string escapes apply to each.
std::vector<std::string> listItems(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == ';') {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
      item += value[++i];
    } else if (value[i] == '\\' && i + 1 < value.size()) {
      const auto pair = XdgAutostart::unescapeString(value.substr(i, 2));
      item += pair ? *pair : std::string(value.substr(i, 2));
      ++i;
    } else {
      item += value[i];
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isAnyOf(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return equalIgnoringCase(value, word); });
}

// How the session of a desktop reads an entry, as each was seen to start entries or not.
struct SessionReading {
  bool (*hides)(std::string_view hidden);
  bool gnomeOffKey;  // X-GNOME-Autostart-enabled=false (or 0) keeps the entry back
  bool typeAnyCaseOrMissing;
  bool desktopNamesAnyCase;
  // Started as a systemd unit (Plasma's generator), which takes a narrower program path.
  bool asSystemdUnit = false;
};

// Whether systemd starts the unit its autostart generator makes for `program`: systemd refuses
// an executable name holding a quote, and the generator mangles $, ` and \ on the way.
bool systemdTakes(std::string_view program) { return program.find_first_of("'\"$`\\") == std::string_view::npos; }

SessionReading sessionReading(const std::vector<std::string>& desktops) {
  const auto under = [&](std::string_view desktop) {
    return std::find(desktops.begin(), desktops.end(), desktop) != desktops.end();
  };
  // GLib's reading, which GNOME's session and its kin (Cinnamon, Budgie) use: true and 1 only.
  const auto glibTrue = [](std::string_view v) { return v == "true" || v == "1"; };
  // Plasma starts the entries through systemd's autostart generator: systemd's booleans, an
  // entry whose Hidden it cannot read passed over, and no desktop's own off key.
  if (under("KDE"))
    return {[](std::string_view v) {
              return !isAnyOf(v, {"0", "no", "n", "false", "f", "off"});
            },
            false, false, false, true};
  if (under("XFCE")) return {[](std::string_view v) { return isAnyOf(v, {"true", "on", "yes"}); }, false, true, true};
  if (under("LXQt"))
    return {[](std::string_view v) { return !v.empty() && !isAnyOf(v, {"0", "false"}); }, false, true, true};
  // mate-session reads Hidden only: its startup settings write that too.
  if (under("MATE")) return {glibTrue, false, false, false};
  return {glibTrue, true, false, false};
}

// As sessions decide it: the first of the current desktops named in OnlyShowIn starts the
// entry, the first named in NotShowIn keeps it back; with neither, OnlyShowIn's presence does.
bool startsIn(const std::vector<std::string>& desktops, const std::optional<std::string>& onlyShowIn,
              const std::optional<std::string>& notShowIn, bool anyCase) {
  const auto only = listItems(onlyShowIn.value_or(""));
  const auto never = listItems(notShowIn.value_or(""));
  const auto names = [&](const std::vector<std::string>& items, const std::string& desktop) {
    return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
      return anyCase ? equalIgnoringCase(item, desktop) : item == desktop;
    });
  };
  for (const auto& desktop : desktops) {
    if (names(only, desktop)) return true;
    if (names(never, desktop)) return false;
  }
  return !onlyShowIn;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string appID, std::string programPath)
    : appID_(std::move(appID)), programPath_(std::move(programPath)) {}

std::filesystem::path XdgAutostart::entryPath() const {
  // No home: nothing can be registered, and the write says why.
  const std::filesystem::path config = configHome().value_or("/nonexistent");
  return config / "autostart" / (appID_ + ".desktop");
}

bool XdgAutostart::isRegistered() const {
  auto path = entryPath();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path);
  if (!in) return false;
  bool inMainGroup = false;
  std::optional<std::string> type;
  std::optional<std::string> exec;
  std::optional<std::string> tryExec;
  std::optional<std::string> onlyShowIn;
  std::optional<std::string> notShowIn;
  std::optional<std::string> hidden;
  std::optional<std::string> gnomeEnabled;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      inMainGroup = text == "[Desktop Entry]";
      continue;
    }
    auto eq = text.find('=');
    if (!inMainGroup || eq == std::string_view::npos) continue;
    std::string_view key = trim(text.substr(0, eq));
    std::string_view value = trim(text.substr(eq + 1));
    if (key == "Hidden") hidden = std::string(value);
    // How GNOME's and Cinnamon's startup settings switch an entry off without removing it.
    if (key == "X-GNOME-Autostart-enabled") gnomeEnabled = std::string(value);
    if (key == "Type") type = std::string(value);
    if (key == "Exec") exec = std::string(value);
    if (key == "TryExec") tryExec = std::string(value);
    if (key == "OnlyShowIn") onlyShowIn = std::string(value);
    if (key == "NotShowIn") notShowIn = std::string(value);
  }
  const auto desktops = currentDesktops();
  const SessionReading session = sessionReading(desktops);
  // Sessions start applications only, and only those meant for the desktop they run.
  if (hidden && session.hides(*hidden)) return false;
  const bool application =
      session.typeAnyCaseOrMissing ? !type || equalIgnoringCase(*type, "Application") : type == "Application";
  if (!application) return false;
  if (!startsIn(desktops, onlyShowIn, notShowIn, session.desktopNamesAnyCase)) return false;
  if (session.gnomeOffKey && gnomeEnabled && (*gnomeEnabled == "false" || *gnomeEnabled == "0")) return false;
  // An entry left by a copy that is gone since starts nothing at login; nor does one whose
  // TryExec names a program that is not there, which sessions skip.
  const auto arguments = exec ? execArguments(*exec) : std::nullopt;
  if (!arguments || arguments->empty() || !isRunnable(arguments->front())) return false;
  if (session.asSystemdUnit && !systemdTakes(arguments->front())) return false;
  if (!tryExec) return true;
  const auto tried = unescapeString(*tryExec);
  return tried && isRunnable(*tried);
}

std::optional<std::string> XdgAutostart::unescapeString(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;  // launchers refuse the key
    }
  }
  return out;
}

std::optional<std::vector<std::string>> XdgAutostart::execArguments(std::string_view value) {
  auto text = unescapeString(value);
  if (!text) return std::nullopt;
  // Launchers split the words as a shell does (GLib's g_shell_parse_argv, KDE's splitArgs):
  // single quotes keep everything, a backslash outside quotes keeps the next character, and
  // inside double quotes it escapes only " ` $ \ and a line break, staying before the rest.
  const std::string& exec = *text;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (blank(exec[i])) {
      ++i;
      continue;
    }
    if (exec[i] == '#') break;  // a comment, to the end of the line
    std::string argument;
    while (i < exec.size() && !blank(exec[i])) {
      const char c = exec[i++];
      if (c == '\'') {
        const auto close = exec.find('\'', i);
        if (close == std::string::npos) return std::nullopt;
        argument.append(exec, i, close - i);
        i = close + 1;
      } else if (c == '"') {
        for (;; ++i) {
          if (i == exec.size()) return std::nullopt;  // no closing quote
          if (exec[i] == '"') break;
          if (exec[i] == '\\' && i + 1 < exec.size() &&
              std::string_view("\"`$\\\n").find(exec[i + 1]) != std::string_view::npos) {
            if (exec[++i] == '\n') continue;  // a line continued
          }
          argument += exec[i];
        }
        ++i;
      } else if (c == '\\') {
        if (i == exec.size()) return std::nullopt;  // nothing left to escape
        if (exec[i] != '\n') argument += exec[i];
        ++i;
      } else {
        argument += c;
      }
    }
    // %% is a percent sign; field codes (%U, %f, ...) are left for the launcher, as they are.
    std::string expanded;
    for (std::size_t k = 0; k < argument.size(); ++k) {
      expanded += argument[k];
      if (argument[k] == '%' && k + 1 < argument.size() && argument[k + 1] == '%') ++k;
    }
    arguments.push_back(std::move(expanded));
  }
  return arguments;
}

bool XdgAutostart::isRunnable(const std::string& program) {
  auto runnable = [](const std::string& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return runnable(program);
  // A bare name is looked up in PATH, as the session's launcher does.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    if (candidate.empty()) candidate = ".";
    candidate.append("/").append(program);
    if (runnable(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<std::string> XdgAutostart::execValue(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Desktop entries are UTF-8: sessions skip one whose Exec is not, so it would never start.
  if (toValidUTF8(path) != path) return std::nullopt;
  bool needsQuotes = false;
  std::string inner;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (std::strchr(" '\"\\><~|&;$*?#()`", c)) needsQuotes = true;
    if (c == '%') {
      inner += "%%";  // field codes start with %
    } else if (c == '"' || c == '`' || c == '$' || c == '\\') {
      inner += '\\';
      inner += c;
    } else {
      inner += c;
    }
  }
  std::string quoted = needsQuotes ? "\"" + inner + "\"" : inner;
  // The value is also a desktop-entry string, whose own escape character is the backslash.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> XdgAutostart::entryText() const {
  auto exec = execValue(programPath_);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=lumivane\n"
         "Comment=Shows your Claude Code session as Discord Rich Presence\n"
         "Exec=" +
         *exec +
         "\n"
         "Icon=" +
         appID_ +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> XdgAutostart::registerItem() {
  auto text = entryText();
  if (!text)
    return "cannot start '" + programPath_ + "' from a desktop entry: not an absolute path without control characters";
  if (sessionReading(currentDesktops()).asSystemdUnit && !systemdTakes(programPath_))
    return "cannot start '" + programPath_ + "' at login here: the session starts it as a systemd unit, and systemd " +
           "takes no program whose path holds ' \" $ ` or \\";
  auto path = entryPath();
  auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + ec.message();

  std::string temp = path.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return describe("cannot write", dir, errno);
  auto fail = [&](const char* what, const std::filesystem::path& subject) {
    int error = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return describe(what, subject, error);
  };
  ::fchmod(fd.get(), 0644);
  const std::string& content = *text;
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write", temp);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("cannot write", temp);
  if (::close(fd.release()) != 0) return fail("cannot write", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace", path);
  return std::nullopt;
}

std::optional<std::string> XdgAutostart::unregisterItem() {
  auto path = entryPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return describe("cannot remove", path, errno);
  return std::nullopt;
}

}  // namespace lumivane
