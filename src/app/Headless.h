#pragma once

#include <iosfwd>

namespace lumivane {

class AppDelegate;
class KeyValueStorage;
class RunLoop;

/// `lumivane --headless`: the controller, watcher and Discord client without any window, until
/// SIGINT or SIGTERM; then the shutdown steps. Returns the exit status.
int runHeadless(KeyValueStorage& storage);

/// The loop behind `runHeadless`, on a given delegate and main queue: one line on `log` per
/// connection state change and per error text. SIGINT and SIGTERM must already be blocked in
/// every thread (see `blockTerminationSignals`); they are taken from a signalfd. Returns 0.
int runHeadlessLoop(AppDelegate& delegate, RunLoop& mainQueue, std::ostream& log);

/// Blocks SIGINT and SIGTERM in the calling thread and in the threads it starts later, so
/// that they arrive only through the signalfd. Call before any thread is started.
void blockTerminationSignals();

}  // namespace lumivane
