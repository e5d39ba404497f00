#include "app/Headless.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include <sys/signalfd.h>

#include "BuildConfig.h"
#include "app/AppDelegate.h"
#include "app/Collaborators.h"
#include "app/PresenceController.h"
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
// Without Discord the client retries for as long as it runs. Once one failed attempt is logged,
// the retries stay quiet until a connection is made, so a day without Discord costs two lines,
// not thousands.
void logConnection(DiscordIPC& ipc, std::ostream& log) {
  struct Journal {
    std::optional<DiscordIPC::State> last;
    bool retrying = false;
  };
  auto journal = std::make_shared<Journal>();
  ipc.onStateChange = [&log, journal, inner = std::move(ipc.onStateChange)](DiscordIPC::State state) {
    Journal& j = *journal;
    if (state == DiscordIPC::State::connected) j.retrying = false;
    if (j.last != state && !j.retrying) log << "lumivane: Discord: " << DiscordIPC::displayText(state) << std::endl;
    if (state == DiscordIPC::State::disconnected && j.last == DiscordIPC::State::connecting) j.retrying = true;
    j.last = state;
    if (inner) inner(state);
  };
  ipc.onError = [&log, inner = std::move(ipc.onError)](const std::string& text) {
    log << "lumivane: error: " << text << std::endl;
    if (inner) inner(text);
  };
}

}  // namespace

int runHeadlessLoop(AppDelegate& delegate, RunLoop& mainQueue, std::ostream& log) {
  sigset_t set = terminationSignals();
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) {
    log << "lumivane: cannot receive signals: " << std::strerror(errno) << std::endl;
    return 1;
  }
  logConnection(delegate.controller().ipc(), log);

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
    // Without a panel, the journal is the only place to say why nothing reaches Discord.
    SettingsStore& settings = delegate.settings();
    if (!settings.presenceEnabled()) {
      log << "lumivane: presence is switched off (presenceEnabled=false); nothing is sent to Discord" << std::endl;
    } else if (trimUnicodeWhitespace(settings.clientID()).empty()) {
      log << "lumivane: no Discord application ID is set; store one with lumivane --set clientID=ID and restart"
          << std::endl;
    }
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
