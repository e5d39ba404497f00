#pragma once

namespace lumivane {

/// The tray program: runs the Qt event loop until the user quits. Returns the exit status.
int runTrayApp(int argc, char** argv);

}  // namespace lumivane
