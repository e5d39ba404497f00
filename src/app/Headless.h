#pragma once

namespace lumivane {

class KeyValueStorage;

/// `lumivane --headless`: the controller, watcher and Discord client without any window, until
/// SIGINT or SIGTERM; then the shutdown steps. Returns the exit status.
int runHeadless(KeyValueStorage& storage);

}  // namespace lumivane
