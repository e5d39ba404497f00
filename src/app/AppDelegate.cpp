/*
 * Builds the controller on the first call that needs it, whether that is the start, the quit or
 * the accessor, and lets the client finish its queued work before destruction.
 */
#include "app/AppDelegate.h"

#include "app/PresenceController.h"

namespace lumivane {

AppDelegate::AppDelegate(KeyValueStorage& defaults, LoginItemService& loginService, Factories factories,
                         Queue& mainQueue, const Clock& clock, LoginItem::Log log)
    : settings_(defaults),
      loginItem_(loginService, std::move(log)),
      factories_(std::move(factories)),
      main_(mainQueue),
      clock_(clock) {}

// The body runs before any member is destroyed, so settings_ still exists while the client drains.
AppDelegate::~AppDelegate() {
  // The main queue goes soon after this; the disconnect queued at quit reports to it.
  if (controller_) controller_->ipc().drain();
}

PresenceController& AppDelegate::controller() {
  if (!controller_) {
    controller_ = PresenceController::create(settings_, factories_.makeSession(), factories_.makeIPC(), main_, clock_);
  }
  return *controller_;
}

void AppDelegate::applicationDidFinishLaunching() { controller().start(); }

// A quit before any start builds the controller here, then shuts it down.
void AppDelegate::applicationWillTerminate() { controller().shutdown(); }

}  // namespace lumivane
