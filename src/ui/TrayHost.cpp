/*
 * Asks the desktop afresh on each call and keeps nothing between calls, so a caller can poll it as
 * trays come and go. The session bus is asked first and the X server second, both blocking the
 * calling thread. A question that fails counts as no tray, not as an error.
 */
#include "ui/TrayHost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

namespace lumivane {

namespace {

bool statusNotifierHostPresent() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  // A call to a name nobody owns can make the bus start a service for it; checking ownership first
  // avoids that.
  if (!bus.interface()->isServiceRegistered(watcher)) return false;
  // One plain property read with a short timeout: this runs on the main thread while the
  // program waits for a tray, and a hung watcher must not stretch that wait.
  auto get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
  QDBusMessage reply = bus.call(get, QDBus::Block, 250);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Get wraps the property in a variant, hence the two steps of unwrapping. A watcher running
  // without a host answers false here.
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool xembedTrayPresent() {
  // Null unless Qt runs on its X11 platform, so a native Wayland session skips the X question.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  const char* name = "_NET_SYSTEM_TRAY_S0";
  // The 0 creates the atom if it is missing, so a null reply means a failed request, not an absent
  // tray.
  auto atomCookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(xcb_intern_atom_reply(c, atomCookie, nullptr),
                                                                      &std::free);
  if (!atom) return false;
  auto ownerCookie = xcb_get_selection_owner(c, atom->atom);
  // XCB allocates replies with malloc and leaves them to the caller, hence the free deleter.
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(c, ownerCookie, nullptr), &std::free);
  return owner && owner->owner != XCB_NONE;
}

}  // namespace

bool trayHostPresent() { return statusNotifierHostPresent() || xembedTrayPresent(); }

}  // namespace lumivane
