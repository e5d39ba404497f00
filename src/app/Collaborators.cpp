#include "app/Collaborators.h"

#include "discord/DiscordIPC.h"
#include "session/ClaudeSessionWatcher.h"

namespace lumivane {

namespace {

// Stand-in until the socket client is linked in: the program never connects.
class IdleIPC final : public DiscordIPC {
 public:
  void connect(std::string) override {}
  void setActivity(RichPresence) override {}
  void clearActivity() override {}
  void clearActivitySync() override {}
  void disconnect() override {}
};

}  // namespace

AppDelegate::Factories realCollaborators(Queue& mainQueue) {
  return {[&mainQueue] { return ClaudeSessionWatcher::create(mainQueue); }, [] { return std::make_shared<IdleIPC>(); }};
}

}  // namespace lumivane
