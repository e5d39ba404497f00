#include "support/TerminationSignals.h"

#include <pthread.h>

namespace lumivane {

sigset_t terminationSignals() {
  // Decided once, before any thread blocks them, so every caller gets the same set.
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    // Under nohup SIGHUP is ignored so that the program outlives its terminal. A blocked signal
    // is queued even when ignored, so taking it through the signalfd would undo that.
    struct sigaction current {};
    if (::sigaction(SIGHUP, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) sigaddset(&s, SIGHUP);
    return s;
  }();
  return set;
}

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace lumivane
