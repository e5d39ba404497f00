#pragma once

#include <iosfwd>

namespace lumivane {

class SettingsStore;
struct Invocation;

/// `lumivane --status [--json]`: one scan with the stored settings, printed; returns the exit status.
int runStatusCommand(const Invocation& invocation, SettingsStore& settings, std::ostream& out, std::ostream& err);

}  // namespace lumivane
