#include "app/StatusCommand.h"

#include <ostream>

namespace lumivane {

int runStatusCommand(const Invocation& /*invocation*/, SettingsStore& /*settings*/, std::ostream& /*out*/,
                     std::ostream& err) {
  err << "lumivane: --status is not available in this build yet\n";
  return 1;
}

}  // namespace lumivane
