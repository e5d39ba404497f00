#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumivane {

/// The part after the last slash, trailing slashes ignored; "/" stays "/", "" stays "".
std::string_view lastPathComponent(std::string_view path);

/// A project name from a transcript folder name: the last dash-separated piece
/// ("-Users-alice-code-webapp" gives "webapp"), or the name itself when it has no piece.
std::string deriveProjectName(std::string_view fromDirectory);

/// Runs `executable` with `args` (no shell, no search of PATH), standard output to a pipe,
/// standard error to /dev/null, and waits for it. Absent when it cannot start, exits other
/// than 0, prints invalid UTF-8 or nothing but white space, or outlives `timeout` (it is then
/// killed). The output comes back trimmed. `shortOfResources`, when given, tells whether it
/// could not start for want of descriptors, processes or memory, which may pass. It inherits
/// the environment, less the variables named in `unset`.
std::optional<std::string> runProcess(const std::string& executable, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout, bool* shortOfResources = nullptr,
                                      std::span<const std::string_view> unset = {});

/// The address of a git remote without the parts that may hold a credential: the user part
/// before the host (of a `scheme://` or a short `user@host:path` address), and a `scheme://`
/// address's query and fragment. The project's name is taken from it and shown to others.
std::string withoutCredentials(std::string_view url);

/// Names working directories after their git repository: the origin remote's last component
/// (without ".git"), else the work tree's top-level folder, else the directory's own last
/// component. Remembers every answer for the life of the object. Scan queue only.
class ProjectNaming {
 public:
  std::string repoName(const std::string& forCwd);

  /// Working directory to project name; never refreshed.
  std::unordered_map<std::string, std::string> repoNameCache;
};

}  // namespace lumivane
