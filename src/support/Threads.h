#pragma once

#include <cstddef>

namespace lumivane {

/// Threads of the program's own that may still be running after their owner let go of them: a
/// queue's thread finishing its task, a thread waiting on a file system that does not answer.
/// While one is, the program's statics must not be destroyed under it, so the process then ends
/// without running their destructors. Each thread counts itself from before it starts to the
/// last thing it does.
void threadStarted();
void threadEnded();
std::size_t threadsRunning();

}  // namespace lumivane
