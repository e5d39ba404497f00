/*
 * Hands out one process-wide system clock, constructed on first use.
 */
#include "support/Clock.h"

namespace lumivane {

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace lumivane
