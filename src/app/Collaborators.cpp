#include "app/Collaborators.h"

#include "discord/DiscordIPC.h"
#include "session/ClaudeSession.h"

namespace lumivane {

namespace {

// Stand-ins until the inotify watcher and the socket client are linked in: the program runs,
// shows no session and never connects.
class IdleSession final : public ClaudeSession {
 public:
  void start() override {}
  void stop() override {}
  void setActiveWindowSeconds(double seconds) override { window_ = seconds; }
  [[nodiscard]] double activeWindowSeconds() const override { return window_; }

 private:
  double window_ = 300;
};

class IdleIPC final : public DiscordIPC {
 public:
  void connect(std::string) override {}
  void setActivity(RichPresence) override {}
  void clearActivity() override {}
  void clearActivitySync() override {}
  void disconnect() override {}
};

}  // namespace

AppDelegate::Factories realCollaborators(Queue& /*mainQueue*/) {
  return {[] { return std::make_shared<IdleSession>(); }, [] { return std::make_shared<IdleIPC>(); }};
}

}  // namespace lumivane
