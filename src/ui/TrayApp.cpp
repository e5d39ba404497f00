#include "ui/TrayApp.h"

#include <unistd.h>

#include <QApplication>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/signalfd.h>

#include "BuildConfig.h"
#include "app/AppDelegate.h"
#include "app/Collaborators.h"
#include "app/Headless.h"
#include "settings/QSettingsStorage.h"
#include "support/Clock.h"
#include "support/Paths.h"
#include "support/TerminationSignals.h"
#include "support/UniqueFd.h"
#include "ui/QtMainQueue.h"
#include "ui/SingleInstance.h"
#include "ui/TrayController.h"
#include "ui/XdgAutostart.h"

namespace lumivane {

namespace {

constexpr const char* headlessHint = "lumivane --headless runs the presence without one";

QtMessageHandler previousHandler = nullptr;
// The platform Qt said it could not find, when it said so before giving up, and whether one it
// found could not be started (its display could not be opened). Qt tries several in turn: in a
// Wayland session, Wayland (a package of its own) and then X11.
std::string missingPlatform;
bool foundPlatformFailed = false;

// Qt ends a program whose display cannot be opened with abort() and a core dump; that is a
// plain start-up error here. Its own text advises reinstalling the program, which is wrong for
// both of its usual causes: a display that cannot be opened (a stale DISPLAY in tmux or after
// ssh -X), named by the warning before it, and a platform whose plugin is not installed.
void failStartOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    static const QRegularExpression notFound(QStringLiteral(R"re(^Could not find the Qt platform plugin "([^"]*)")re"));
    if (const auto match = notFound.match(message); match.hasMatch() && missingPlatform.empty())
      missingPlatform = match.captured(1).toStdString();
    if (message.startsWith(QStringLiteral("Could not load the Qt platform plugin")) &&
        message.contains(QStringLiteral("even though it was found")))
      foundPlatformFailed = true;
    if (previousHandler) previousHandler(type, context, message);
    return;
  }
  if (!message.contains(QStringLiteral("no Qt platform plugin could be initialized"))) {
    std::cerr << message.toStdString() << "\nlumivane: cannot start\n";
  } else if (!missingPlatform.empty() && !foundPlatformFailed) {
    static const QRegularExpression available(
        QStringLiteral(R"re(Available platform plugins are: ([^\n]*?)\.?\s*$)re"));
    std::cerr << "lumivane: the Qt platform plugin \"" << missingPlatform << "\" is not installed";
    if (const auto match = available.match(message); match.hasMatch())
      std::cerr << " (installed: " << match.captured(1).toStdString() << ')';
    std::cerr << '\n';
  } else {
    std::cerr << "lumivane: cannot open a display; " << headlessHint << '\n';
  }
  std::_Exit(1);
}

bool platformChosen(int argc, char** argv) {
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) return true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
  }
  return false;
}

bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  // Wayland clients fall back to the compositor's default socket when none is named.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && ::access((std::string(runtime) + "/wayland-0").c_str(), F_OK) == 0;
}

}  // namespace

int runTrayApp(int argc, char** argv) {
  if (!displayNamed() && !platformChosen(argc, argv)) {
    std::cerr << "lumivane: no display (DISPLAY and WAYLAND_DISPLAY are unset); " << headlessHint << '\n';
    return 1;
  }
  // Before Qt starts any thread, so that the termination signals arrive only through the signalfd.
  blockTerminationSignals();
  previousHandler = qInstallMessageHandler(failStartOnFatal);
  QApplication app(argc, argv);
  qInstallMessageHandler(previousHandler);
  QApplication::setApplicationName(QStringLiteral("lumivane"));
  QApplication::setDesktopFileName(QStringLiteral(LUMIVANE_BUILD_APP_ID));
  // Hiding the panel or closing its last window never quits; only Quit and signals do.
  QApplication::setQuitOnLastWindowClosed(false);

  SingleInstance instance(QStringLiteral(LUMIVANE_BUILD_APP_ID));
  switch (instance.claim()) {
    // A second presence client would only fight the first over the activity.
    case SingleInstance::Role::secondary: std::cerr << "lumivane: already running; showing its panel\n"; return 0;
    case SingleInstance::Role::secondaryUnanswered:
      std::cerr << "lumivane: already running (headless, or not answering)\n";
      return 0;
    case SingleInstance::Role::unguarded:
      std::cerr << "lumivane: cannot listen on " << instance.socketPath().toStdString() << '\n';
      break;
    case SingleInstance::Role::primary: break;
  }

  QtMainQueue mainQueue;
  QSettingsStorage storage;
  XdgAutostart autostart(LUMIVANE_BUILD_APP_ID, runningProgramPath());
  AppDelegate delegate(storage, autostart, realCollaborators(mainQueue), mainQueue, SystemClock::instance());

  sigset_t set = terminationSignals();
  UniqueFd signalFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (!signalFd) {
    // Without the descriptor the blocked signals would never arrive; let them end the program.
    std::cerr << "lumivane: cannot receive signals: " << std::strerror(errno) << '\n';
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  } else {
    signalNotifier = std::make_unique<QSocketNotifier>(signalFd.get(), QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app, [fd = signalFd.get()] {
      signalfd_siginfo info{};
      while (::read(fd, &info, sizeof info) > 0) {
      }
      QCoreApplication::quit();
    });
  }

  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&delegate] { delegate.applicationWillTerminate(); });
  TrayController tray(delegate, [] { QCoreApplication::quit(); });
  QObject::connect(&instance, &SingleInstance::showRequested, &tray, &TrayController::showPanel);
  QTimer::singleShot(0, &app, [&delegate, &tray] {
    delegate.applicationDidFinishLaunching();
    // Said as the headless program says it, for a start from a terminal or a session log.
    logWhyNothingWillBeSent(delegate.settings(), std::cerr);
    tray.start();
  });
  return QApplication::exec();
}

}  // namespace lumivane
