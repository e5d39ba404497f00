#pragma once

#include <csignal>

namespace lumivane {

/// The signals that end the program cleanly (the activity cleared, the connection closed):
/// SIGINT, SIGTERM, and SIGHUP, which a closed terminal or an ended login session sends, unless
/// it was ignored when the program started (nohup).
sigset_t terminationSignals();

/// Blocks the termination signals in the calling thread and in the threads it starts later, so
/// that they arrive only through a signalfd. Call before any thread is started.
void blockTerminationSignals();

}  // namespace lumivane
