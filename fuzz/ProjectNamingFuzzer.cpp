// Any text as a working directory, a remote's address or a transcript folder name, through the
// pure naming rules (never through git). The last path component is the text after the last
// slash once trailing slashes are gone, holds no slash unless it is the root, and is empty only
// for empty text; the folder name's project is its last dash-separated piece, or the name
// itself when it has none. A remote's address loses only a user part before its host, a query and a fragment.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/ProjectNaming.h"

namespace {

// Whether `part` lies inside `whole`'s own bytes.
bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkLastComponent(std::string_view path) {
  const std::string_view last = lumivane::lastPathComponent(path);
  if (!within(last, path)) std::abort();
  if (path.empty()) {
    if (!last.empty()) std::abort();
    return;
  }
  std::string_view stripped = path;
  while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  if (stripped.empty()) {
    // Only slashes: the root.
    if (last != "/") std::abort();
    return;
  }
  if (last.empty() || last.find('/') != std::string_view::npos) std::abort();
  if (!stripped.ends_with(last)) std::abort();
  const std::size_t before = stripped.size() - last.size();
  if (before > 0 && stripped[before - 1] != '/') std::abort();  // the whole component
  // Taking the component of the component changes nothing.
  if (lumivane::lastPathComponent(last) != last) std::abort();
}

void checkProjectName(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '-') {
      if (i > start) pieces.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string project = lumivane::deriveProjectName(name);
  if (project != (pieces.empty() ? name : pieces.back())) std::abort();
  if (!pieces.empty() && project.find('-') != std::string::npos) std::abort();
}

void checkWithoutCredentials(std::string_view url) {
  const std::string out = lumivane::withoutCredentials(url);
  // What is left is a piece of the address: from the host on, up to a query or fragment.
  if (out.size() > url.size()) std::abort();
  if (lumivane::withoutCredentials(out) != out) std::abort();
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    if (!url.ends_with(out)) std::abort();
    const auto colon = out.find(':');
    if (colon != std::string::npos && out.substr(0, colon).find('/') == std::string::npos &&
        out.substr(0, colon).find('@') != std::string::npos)
      std::abort();
    return;
  }
  const std::size_t host = scheme + 3;
  if (out.compare(0, host, url.substr(0, host)) != 0) std::abort();
  if (out.find_first_of("?#", host) != std::string::npos) std::abort();
  if (url.substr(host).find(std::string_view(out).substr(host)) == std::string_view::npos) std::abort();
  const std::string_view authority = std::string_view(out).substr(host, out.find('/', host) - host);
  if (authority.find('@') != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkLastComponent(text);
  checkProjectName(text);
  // A folder under the transcript root is named by its last component, as the scan does.
  checkProjectName(lumivane::lastPathComponent(text));
  checkWithoutCredentials(text);
  return 0;
}
