// Any program path as the autostart entry's Exec value, and any bytes as an entry found on
// disk. An Exec value, read back as a desktop entry's launcher reads it (string escapes, then
// quoting, then %%), is exactly the one path, and exists for every absolute UTF-8 path without
// control characters, and the program's own reader agrees; the entry written for it stays one
// line per key and counts as registered while the program is there. An entry read from disk
// is switched off by Hidden=true in its main group, whatever came before, and not by anything
// in another group; so it is by X-GNOME-Autostart-enabled=false where the session reads that
// key (GNOME's and its kin's, not Plasma's, Xfce's, LXQt's or MATE's).
//
// Input: a mode byte (0: Exec value, 1: entry on disk, 2: register and read back), then the
// path (a file name, for mode 2) or the entry's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "ui/XdgAutostart.h"

namespace {

// The escapes of a desktop-entry string value.
std::optional<std::string> unescapeString(std::string_view value) {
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
      default: return std::nullopt;
    }
  }
  return out;
}

bool reserved(char c) { return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr; }

// Exec's arguments: double quotes with \" \` \$ \\ inside, reserved characters only inside
// them, and %% for a percent sign (any other % starts a field code, which a path must not).
std::optional<std::vector<std::string>> execArguments(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    while (i < exec.size() && exec[i] != ' ') {
      char c = exec[i];
      if (c == '"') {
        for (++i;; ++i) {
          if (i == exec.size()) return std::nullopt;  // unterminated
          if (exec[i] == '"') break;
          if (exec[i] == '\\') {
            if (++i == exec.size() || !std::strchr("\"`$\\", exec[i])) return std::nullopt;
          }
          arg += exec[i];
        }
        ++i;
      } else if (reserved(c)) {
        return std::nullopt;
      } else {
        arg += c;
        ++i;
      }
    }
    std::string expanded;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        expanded += arg[k];
      } else if (k + 1 < arg.size() && arg[k + 1] == '%') {
        expanded += '%';
        ++k;
      } else {
        return std::nullopt;
      }
    }
    args.push_back(expanded);
  }
  return args;
}

bool writable(const std::string& path) {
  if (path.empty() || path.front() != '/' || !lumivane::fuzz::isValidUtf8(path)) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void checkExec(const std::string& path) {
  const auto value = lumivane::XdgAutostart::execValue(path);
  if (value.has_value() != writable(path)) std::abort();
  if (!value) return;
  if (value->find('\n') != std::string::npos || value->find('\r') != std::string::npos) std::abort();
  auto text = unescapeString(*value);
  if (!text) std::abort();
  auto args = execArguments(*text);
  if (!args || args->size() != 1 || (*args)[0] != path) std::abort();
  if (lumivane::XdgAutostart::execArguments(*value) != args) std::abort();

  const lumivane::XdgAutostart autostart("lumivane", path);
  const auto entry = autostart.entryText();
  if (!entry) std::abort();
  const std::string line = "\nExec=" + *value + "\n";
  if (entry->find(line) == std::string::npos) std::abort();
}

std::filesystem::path scratch;
bool gnomeKeyRead = true;

// Mode 2: a program of that file name, in a folder of its own, registered, read back while it
// is there and once it is gone.
void registerProgram(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.size() > 200) return;
  const std::string path = (scratch / "programs" / name).string();
  if (!writable(path)) return;
  if (!std::ofstream(path)) return;  // a name this filesystem refuses
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  lumivane::XdgAutostart autostart("lumivane", path);
  if (autostart.registerItem()) std::abort();
  if (!autostart.isRegistered()) std::abort();
  std::filesystem::remove(path);
  if (autostart.isRegistered()) std::abort();  // nothing would start at login
  if (autostart.unregisterItem() || autostart.isRegistered()) std::abort();
}

bool registeredWith(std::string_view content) {
  const lumivane::XdgAutostart autostart("lumivane", "/usr/bin/lumivane");
  {
    std::ofstream out(autostart.entryPath(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  return autostart.isRegistered();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  scratch = lumivane::fuzz::scratchConfigHome();
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  for (const char* other : {"KDE", "XFCE", "LXQt", "MATE"})
    if (desktops && std::string_view(desktops).find(other) != std::string_view::npos) gnomeKeyRead = false;
  std::filesystem::create_directories(scratch / "autostart");
  std::filesystem::create_directories(scratch / "programs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 3;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0: checkExec(text); break;
    case 1: {
      const bool registered = registeredWith(text);
      if (registeredWith(text + "\n[Other Group]\nHidden=true\nX-GNOME-Autostart-enabled=false\n") != registered)
        std::abort();
      if (registeredWith(text + "\n[Desktop Entry]\nHidden=true\n")) std::abort();
      if (gnomeKeyRead && registeredWith(text + "\n[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n")) std::abort();
      break;
    }
    default: registerProgram(text); break;
  }
  return 0;
}
