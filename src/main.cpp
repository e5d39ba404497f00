// The entry point: parses the command line, then runs the tray program, the headless
// program, a one-off status scan or a settings command.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/StatusCommand.h"
#include "settings/QSettingsStorage.h"
#include "settings/SettingsStore.h"
#include "support/Paths.h"
#include "support/Threads.h"

#ifdef LUMIVANE_HAS_UI
#include "ui/TrayApp.h"
#endif

#ifdef LUMIVANE_HAS_UI
namespace {

/// Replaces this process with the program built without the tray, found beside this one (in
/// the build tree) or where it is installed; returns only when there is none to start.
void execCoreProgram(char** argv) {
  const std::filesystem::path self = lumivane::runningProgramPath();
  if (self.empty()) return;
  for (const auto& candidate :
       {self.parent_path() / "lumivane-core", self.parent_path() / LUMIVANE_CORE_RELATIVE_PATH}) {
    if (::access(candidate.c_str(), X_OK) == 0) ::execv(candidate.c_str(), argv);
  }
}

}  // namespace
#endif

namespace {

/// `status`, or 1 when what was printed did not all reach the output (a full disk, a closed
/// stdout): a script must not take a half-written list for the settings. A reader that left
/// early (`| head -1`) asked for no more, and is not told about it.
int afterOutput(int status) {
  errno = 0;
  if (std::cout.flush()) return status;
  if (errno != EPIPE) std::cerr << "lumivane: cannot write the output: " << std::strerror(errno ? errno : EIO) << '\n';
  return status == 0 ? 1 : status;
}

int run(int argc, char** argv) {
  using lumivane::Invocation;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = lumivane::parseCommandLine(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << *error << '\n';
    return 2;
  }
  const auto& inv = std::get<Invocation>(parsed);
#ifdef LUMIVANE_HAS_UI
  // Only the tray needs the Qt GUI libraries; everything else runs as the program without them.
  if (inv.action != Invocation::Action::tray) execCoreProgram(argv);
#endif
  switch (inv.action) {
    case Invocation::Action::help: std::cout << lumivane::usageText(); return afterOutput(0);
    case Invocation::Action::version: std::cout << "lumivane " << LUMIVANE_VERSION << '\n'; return afterOutput(0);
    case Invocation::Action::set:
    case Invocation::Action::get:
    case Invocation::Action::list: {
      lumivane::QSettingsStorage storage;
      lumivane::SettingsStore store(storage);
      return afterOutput(lumivane::runSettingsCommand(inv, store, std::cout, std::cerr));
    }
    case Invocation::Action::status: {
      lumivane::QSettingsStorage storage;
      lumivane::SettingsStore store(storage);
      return afterOutput(lumivane::runStatusCommand(inv, store, std::cout, std::cerr));
    }
    case Invocation::Action::headless: {
      lumivane::QSettingsStorage storage;
      return lumivane::runHeadless(storage);
    }
    case Invocation::Action::tray: break;
  }
#ifdef LUMIVANE_HAS_UI
  return lumivane::runTrayApp(argc, argv);
#else
  std::cerr << "lumivane: built without the tray program; use --headless\n";
  return 1;
#endif
}

/// Ends the process with `status`. A scan that the stop could not wait for (a file system or
/// a git that hangs) still runs on its thread, and the statics it uses must not be destroyed
/// under it: the process then ends without their destructors. Settings are written as they
/// change, so nothing is lost by that.
int finish(int status) {
  if (lumivane::threadsRunning() == 0) return status;
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader that went away (a pipe to logger, a restarted journal) must cost the log
  // lines only, not the program; sockets and pipes then fail with EPIPE instead.
  (void)std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& error) {
    // Such as no thread to be had under the user's process limit, which other programs share.
    std::cerr << "lumivane: cannot go on: " << error.what() << '\n';
  }
  return finish(status);
}
