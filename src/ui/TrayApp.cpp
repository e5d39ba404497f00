#include "ui/TrayApp.h"

#include <iostream>

namespace lumivane {

int runTrayApp(int /*argc*/, char** /*argv*/) {
  std::cerr << "lumivane: the tray program is not available in this build yet\n";
  return 1;
}

}  // namespace lumivane
