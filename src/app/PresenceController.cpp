#include "app/PresenceController.h"

#include "app/Activity.h"
#include "settings/SettingsStore.h"
#include "support/Text.h"

namespace lumivane {

namespace {

// The parts of the session the user lets the activity show, as one value to compare.
unsigned shownParts(const SettingsStore& settings) {
  return (settings.showProject() ? 1U : 0U) | (settings.showModel() ? 2U : 0U) | (settings.showTokens() ? 4U : 0U);
}

}  // namespace

std::shared_ptr<PresenceController> PresenceController::create(SettingsStore& settings,
                                                               std::shared_ptr<ClaudeSession> session,
                                                               std::shared_ptr<DiscordIPC> ipc, Queue& mainQueue,
                                                               const Clock& clock) {
  std::shared_ptr<PresenceController> controller(
      new PresenceController(settings, std::move(session), std::move(ipc), mainQueue, clock));
  controller->subscribe();
  return controller;
}

PresenceController::PresenceController(SettingsStore& settings, std::shared_ptr<ClaudeSession> session,
                                       std::shared_ptr<DiscordIPC> ipc, Queue& mainQueue, const Clock& clock)
    : settings_(settings), session_(std::move(session)), ipc_(std::move(ipc)), main_(mainQueue), clock_(clock) {}

void PresenceController::subscribe() {
  auto self = shared_from_this();
  ipc_->onStateChange = weakly(self, [](PresenceController& c, DiscordIPC::State state) { c.setDiscordState(state); });
  ipc_->onError = weakly(self, [](PresenceController& c, const std::string& text) { c.setLastError(text); });
  ipc_->onReady = weakly(self, [](PresenceController& c) { c.setLastError(std::nullopt); });

  // Subscribers hear of a value before it is stored, so both reactions wait for a later turn
  // of the main queue and read the state afresh there.
  sessionSubscription_ =
      session_->current().subscribe([this, weak = weak_from_this()](const std::optional<SessionInfo>&) {
        main_.async([weak] {
          if (auto c = weak.lock()) c->rebuild();
        });
      });
  settingsSubscription_ = settings_.subscribe([this, weak = weak_from_this()] {
    main_.async([weak] {
      if (auto c = weak.lock()) {
        c->session_->setActiveWindowSeconds(c->settings_.idleWindowSeconds());
        c->rebuild();
      }
    });
  });
}

void PresenceController::start() {
  if (started_) return;
  started_ = true;
  session_->setActiveWindowSeconds(settings_.idleWindowSeconds());
  session_->start();
  connectIfPossible();
}

void PresenceController::connectIfPossible() {
  std::string id(trimUnicodeWhitespace(settings_.clientID()));
  if (!settings_.presenceEnabled() || id.empty()) return;
  lastPayloadSignature.reset();
  ipc_->connect(std::move(id));
  rebuild();
}

void PresenceController::shutdown() {
  ipc_->clearActivitySync();
  session_->stop();
  ipc_->disconnect();
}

void PresenceController::rebuild() {
  if (!settings_.presenceEnabled()) return;
  const auto& current = session_->current().get();
  if (settings_.doNotDisturb() || !current) {
    scheduleClear();
    return;
  }
  scheduleUpdate(buildPresence(*current, settings_));
}

void PresenceController::scheduleUpdate(RichPresence payload) {
  std::string sig = signature(payload);
  // Discord already shows what is wanted now. A pending item is older and different, so it
  // would replace the right activity with a stale one; it is dropped rather than left to run.
  debounceWorkItem_.cancel();
  if (lastPayloadSignature == sig) return;

  Millis delay{0};
  if (lastUpdateTime_) {
    auto elapsed = std::chrono::duration_cast<Millis>(clock_.steadyNow() - *lastUpdateTime_);
    delay = std::max(Millis{0}, minUpdateInterval - elapsed);
  }
  auto send = [payload = std::move(payload), sig = std::move(sig),
               shown = shownParts(settings_)](PresenceController& c) {
    // "Do not disturb" switched on in the turn this item falls due: the setting is stored
    // already, its clear not yet queued. The activity would reach Discord just before it. So
    // for a part the user has just hidden: the rebuild queued behind sends the activity without it.
    if (c.settings_.presenceEnabled() && c.settings_.doNotDisturb()) return;
    if (shownParts(c.settings_) != shown) return;
    c.lastPayloadSignature = sig;
    c.lastUpdateTime_ = c.clock_.steadyNow();
    c.ipc_->setActivity(payload);
  };
  debounceWorkItem_ = main_.asyncAfter(delay, weakly(shared_from_this(), std::move(send)));
}

void PresenceController::scheduleClear() {
  // As above: a pending activity must not go out after the clear it was queued behind, least
  // of all while "Do not disturb" is on.
  debounceWorkItem_.cancel();
  if (lastPayloadSignature == clearedSignature) return;
  debounceWorkItem_ = main_.asyncAfter(Millis{0}, weakly(shared_from_this(), [](PresenceController& c) {
                                         c.lastPayloadSignature = clearedSignature;
                                         c.lastUpdateTime_ = c.clock_.steadyNow();
                                         c.ipc_->clearActivity();
                                       }));
}

void PresenceController::setDiscordState(DiscordIPC::State state) {
  changes_.notify();
  discordState_ = state;
}

void PresenceController::setLastError(std::optional<std::string> error) {
  changes_.notify();
  lastError_ = std::move(error);
}

}  // namespace lumivane
