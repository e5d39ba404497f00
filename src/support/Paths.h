#pragma once

#include <optional>
#include <string>

namespace lumivane {

/// The user's home: `HOME` when it is set and not empty, else the password database's entry;
/// absent when neither says.
std::optional<std::string> homeDirectory();

/// The user's configuration directory: `XDG_CONFIG_HOME` when it is an absolute path (a
/// relative one is ignored, as the XDG rules say), else `.config` in the home directory; absent
/// when there is no home.
std::optional<std::string> configHome();

/// The path of this process's program, as the kernel knows it; empty when it cannot be read.
/// A program replaced while it runs (a package upgrade) has the path where the new one is.
std::string runningProgramPath();

}  // namespace lumivane
