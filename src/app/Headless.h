#pragma once

#include <functional>
#include <iosfwd>

namespace lumivane {

class AppDelegate;
class KeyValueStorage;
class RunLoop;
class SettingsStore;

/// `lumivane --headless`: the controller, watcher and Discord client without any window, until
/// a termination signal (`terminationSignals`); then the shutdown steps. Returns the exit status.
int runHeadless(KeyValueStorage& storage);

/// At launch, one line on `log` when the settings keep anything from reaching Discord (presence
/// switched off, no application ID): the program runs on, and nothing else would say why.
void logWhyNothingWillBeSent(const SettingsStore& settings, std::ostream& log);

/// Whether a socket stands at any of the places the Discord client is looked for.
bool discordSocketFound();

/// The loop behind `runHeadless`, on a given delegate and main queue: one line on `log` per
/// connection state change and per error text, and a hint when an attempt fails with no
/// Discord socket found (`socketFound`). The termination signals must already be blocked in
/// every thread (see `blockTerminationSignals` in support/TerminationSignals.h); they are taken
/// from a signalfd. Returns 0.
int runHeadlessLoop(AppDelegate& delegate, RunLoop& mainQueue, std::ostream& log,
                    const std::function<bool()>& socketFound = discordSocketFound);

}  // namespace lumivane
