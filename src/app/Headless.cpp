#include "app/Headless.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/signalfd.h>
#include <sys/stat.h>

#include "BuildConfig.h"
#include "app/AppDelegate.h"
#include "app/Collaborators.h"
#include "app/PresenceController.h"
#include "discord/IPCTransport.h"
#include "support/Clock.h"
#include "support/InstanceLock.h"
#include "support/Paths.h"
#include "support/RunLoop.h"
#include "support/TerminationSignals.h"
#include "support/Text.h"
#include "support/UniqueFd.h"
#include "ui/XdgAutostart.h"

namespace lumivane {

namespace {

// Journal lines: the connection's state changes (repeats dropped) and every error text, as
// the client reports them. Chained in front of the controller's own callbacks.
// The client retries for as long as it runs, whether Discord is away or refuses the handshake
// (a wrong application ID). Once an attempt has failed (ended without READY), the retries are
// quiet, their states and an error repeating the last one, until READY; then the state is
// logged again. A day of failing retries costs a few lines, not thousands.
void logConnection(DiscordIPC& ipc, std::ostream& log, const std::function<bool()>& socketFound) {
  using State = DiscordIPC::State;
  struct Journal {
    std::optional<State> logged;
    State current = State::disconnected;
    bool readySinceConnecting = false;
    bool quiet = false;
    std::string lastError;
  };
  auto journal = std::make_shared<Journal>();
  auto logState = [&log, journal] {
    if (journal->logged == journal->current) return;
    log << "lumivane: Discord: " << DiscordIPC::displayText(journal->current) << std::endl;
    journal->logged = journal->current;
  };
  ipc.onStateChange = [&log, journal, logState, socketFound, inner = std::move(ipc.onStateChange)](State state) {
    Journal& j = *journal;
    if (state == State::connecting) j.readySinceConnecting = false;
    j.current = state;
    if (!j.quiet) logState();
    if (state == State::disconnected && !j.readySinceConnecting && !j.quiet) {
      j.quiet = true;
      // "Disconnected" alone does not say that there was nothing to connect to.
      if (socketFound && !socketFound())
        log << "lumivane: no Discord socket found below " << forTerminal(tempBaseDirectory(processEnvironment()))
            << "; is the Discord desktop client running as this user?" << std::endl;
    }
    if (inner) inner(state);
  };
  ipc.onReady = [journal, logState, inner = std::move(ipc.onReady)] {
    Journal& j = *journal;
    j.readySinceConnecting = true;
    j.quiet = false;
    j.lastError.clear();
    logState();
    if (inner) inner();
  };
  // Error texts come from the peer: control characters are escaped, so that one cannot make
  // lines of its own in the journal.
  ipc.onError = [&log, journal, inner = std::move(ipc.onError)](const std::string& text) {
    Journal& j = *journal;
    if (!(j.quiet && text == j.lastError)) log << "lumivane: error: " << forTerminal(text) << std::endl;
    j.lastError = text;
    if (inner) inner(text);
  };
}

}  // namespace

bool discordSocketFound() {
  for (const std::string& path : socketCandidates(processEnvironment())) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
  }
  return false;
}

void logWhyNothingWillBeSent(const SettingsStore& settings, std::ostream& log) {
  if (!settings.presenceEnabled()) {
    log << "lumivane: presence is switched off (presenceEnabled=false); nothing is sent to Discord" << std::endl;
  } else if (trimUnicodeWhitespace(settings.clientID()).empty()) {
    log << "lumivane: no Discord application ID is set; store one with lumivane --set clientID=ID and restart"
        << std::endl;
  }
}

int runHeadlessLoop(AppDelegate& delegate, RunLoop& mainQueue, std::ostream& log,
                    const std::function<bool()>& socketFound) {
  sigset_t set = terminationSignals();
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) {
    log << "lumivane: cannot receive signals: " << std::strerror(errno) << std::endl;
    return 1;
  }
  logConnection(delegate.controller().ipc(), log, socketFound);

  // The waiting thread only reads the descriptor; the shutdown itself runs on the main queue.
  std::thread waiter([&mainQueue, &delegate, fd = signals.get()] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) < 0 && errno == EINTR) {
    }
    mainQueue.async([&mainQueue, &delegate] {
      delegate.applicationWillTerminate();
      mainQueue.quit();
    });
  });
  mainQueue.async([&delegate, &log] {
    delegate.applicationDidFinishLaunching();
    logWhyNothingWillBeSent(delegate.settings(), log);
  });
  mainQueue.run();
  waiter.join();
  return 0;
}

int runHeadless(KeyValueStorage& storage) {
  // A second presence client would only fight the running one over the activity.
  InstanceLock lock;
  if (lock.acquire(InstanceLock::lockPath(LUMIVANE_BUILD_APP_ID)) == InstanceLock::Outcome::heldElsewhere) {
    std::cerr << "lumivane: already running" << std::endl;
    return 0;
  }
  blockTerminationSignals();
  RunLoop mainQueue;
  XdgAutostart autostart(LUMIVANE_BUILD_APP_ID, runningProgramPath());
  AppDelegate delegate(storage, autostart, realCollaborators(mainQueue), mainQueue, SystemClock::instance());
  return runHeadlessLoop(delegate, mainQueue, std::cerr);
}

}  // namespace lumivane
