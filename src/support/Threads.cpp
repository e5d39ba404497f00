/*
 * Keeps one atomic count, so threads can change and read it without a lock.
 */
#include "support/Threads.h"

#include <atomic>

namespace lumivane {
namespace {

std::atomic<std::size_t> running{0};

}  // namespace

void threadStarted() { ++running; }
void threadEnded() { --running; }
std::size_t threadsRunning() { return running.load(); }

}  // namespace lumivane
