#pragma once

#include "app/AppDelegate.h"

namespace lumivane {

class Queue;

/// The real session watcher and Discord client, delivering to `mainQueue`.
AppDelegate::Factories realCollaborators(Queue& mainQueue);

}  // namespace lumivane
