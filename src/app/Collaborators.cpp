/*
 * Both factories hold the main queue by reference, so it must outlive them; nothing is created
 * until they are called.
 */
#include "app/Collaborators.h"

#include "discord/DiscordIPCClient.h"
#include "session/ClaudeSessionWatcher.h"

namespace lumivane {

AppDelegate::Factories realCollaborators(Queue& mainQueue) {
  return {[&mainQueue] { return ClaudeSessionWatcher::create(mainQueue); },
          [&mainQueue] { return DiscordIPCClient::create(mainQueue); }};
}

}  // namespace lumivane
