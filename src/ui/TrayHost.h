#pragma once

namespace lumivane {

/// Whether a system tray host is running now: a StatusNotifierWatcher on the session bus with
/// a host registered, or an owner of the `_NET_SYSTEM_TRAY_S0` selection on X11.
bool trayHostPresent();

}  // namespace lumivane
