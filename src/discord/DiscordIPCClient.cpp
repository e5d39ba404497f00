#include "discord/DiscordIPCClient.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>

#include <sys/socket.h>

#include "discord/FrameAction.h"
#include "support/SerialQueue.h"

namespace lumivane {

// One connection's descriptor, shared by the io queue and the read loop. Closing it while the
// loop may still be blocked reading it would let the next socket() reuse the number under the
// loop, which would then read the new connection's frames. So the io queue only shuts it down
// (on Linux close does not wake a blocked read; shutdown does) and lets go; the descriptor is
// closed when the last holder, normally the ending loop, lets go too.
//
// It also counts the bytes of frames the loop has read that the io queue has not handled yet:
// past `maxReadBacklog` the loop waits, so that the peer's writes block instead of our memory
// filling up.
struct DiscordIPCClient::Socket {
  explicit Socket(UniqueFd descriptor) : fd(std::move(descriptor)) {}
  void release() {
    ::shutdown(fd.get(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    room.notify_all();
  }
  void queued(std::size_t bytes) {
    std::lock_guard lock(mutex);
    backlog += bytes;
  }
  void handled(std::size_t bytes) {
    {
      std::lock_guard lock(mutex);
      backlog -= bytes;
    }
    room.notify_all();
  }
  // False once released.
  bool waitForRoom() {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return released || backlog <= maxReadBacklog; });
    return !released;
  }

  const UniqueFd fd;
  std::mutex mutex;
  std::condition_variable room;
  std::size_t backlog = 0;
  bool released = false;
};

std::shared_ptr<DiscordIPCClient> DiscordIPCClient::create(Queue& mainQueue) { return create(mainQueue, Options{}); }

std::shared_ptr<DiscordIPCClient> DiscordIPCClient::create(Queue& mainQueue, Options options) {
  return std::make_shared<DiscordIPCClient>(Private{}, mainQueue, std::move(options));
}

DiscordIPCClient::DiscordIPCClient(Private /*unused*/, Queue& mainQueue, Options options)
    : mainQueue_(mainQueue),
      ioQueue_(options.ioQueue ? std::move(options.ioQueue) : std::make_shared<SerialQueue>(ioQueueLabel)),
      readQueue_(options.readQueue ? std::move(options.readQueue) : std::make_shared<SerialQueue>(readQueueLabel)),
      connector_(options.connector ? std::move(options.connector) : std::make_shared<UnixSocketConnector>()),
      environment_(options.environment ? std::move(options.environment) : processEnvironment()),
      quitBound_(options.quitBound),
      writeBound_(options.writeBound) {}

DiscordIPCClient::~DiscordIPCClient() {
  // Queued work holds the client weakly, so nothing else touches these fields any more. Wake a
  // read loop still blocked on the socket so that the read queue can finish.
  shouldRun_ = false;
  pendingRetry_.cancel();
  if (socket_) socket_->release();
}

Millis DiscordIPCClient::reconnectDelay(std::int64_t attempt) {
  double seconds = std::min(30.0, std::pow(2.0, static_cast<double>(std::min<std::int64_t>(attempt, 5))));
  return Millis(static_cast<Millis::rep>(seconds * 1000.0));
}

template <class F>
void DiscordIPCClient::onIo(F fn) {
  ioQueue_->async(weakly(shared_from_this(), std::move(fn)));
}

template <class F>
void DiscordIPCClient::emit(F work) {
  mainQueue_.async(weakly(shared_from_this(), std::move(work)));
}

void DiscordIPCClient::connect(std::string clientID) {
  onIo([clientID = std::move(clientID)](DiscordIPCClient& c) {
    {
      std::lock_guard lock(c.writingMutex_);
      c.quitDeadline_.reset();  // running again after all
    }
    c.clientID_ = clientID;
    c.shouldRun_ = true;
    c.reconnectAttempt_ = 0;
    ++c.generation_;
    c.pendingRetry_.cancel();
    c.closeSocket();  // no clear on the old socket
    c.attemptConnect();
  });
}

void DiscordIPCClient::setActivity(RichPresence activity) {
  onIo([activity = std::move(activity)](DiscordIPCClient& c) {
    c.currentActivity_ = activity;
    if (c.ready_) (void)c.sendActivity(c.currentActivity_);
  });
}

void DiscordIPCClient::clearActivity() {
  onIo([](DiscordIPCClient& c) {
    c.currentActivity_.reset();
    if (c.ready_) (void)c.sendActivity(std::nullopt);
  });
}

void DiscordIPCClient::clearActivitySync() {
  // One deadline for the wait behind earlier work and for the write itself: a Discord client
  // that stopped reading must not hold up quitting.
  auto deadline = std::chrono::steady_clock::now() + quitBound_;
  {
    std::lock_guard lock(writingMutex_);
    quitDeadline_ = deadline;
  }
  auto work = weakly(shared_from_this(), [deadline](DiscordIPCClient& c) {
    if (!c.socket_) return;
    if (c.ready_) (void)c.sendActivity(std::nullopt, deadline);
  });
  if (ioQueue_->syncFor(quitBound_, std::move(work))) return;
  // The io queue is held up, most likely by a peer that stopped reading: end that write now,
  // or the disconnect that follows would wait behind it too.
  std::lock_guard lock(writingMutex_);
  if (writing_) writing_->release();
}

void DiscordIPCClient::drain() {
  (void)ioQueue_->syncFor(quitBound_, [] {});
}

void DiscordIPCClient::disconnect() {
  onIo([](DiscordIPCClient& c) {
    c.shouldRun_ = false;
    ++c.generation_;
    c.pendingRetry_.cancel();
    if (c.ready_) (void)c.sendActivity(std::nullopt);
    c.currentActivity_.reset();
    c.closeSocket();
    c.state_ = State::disconnected;
    c.emitState(c.state_);
  });
}

void DiscordIPCClient::attemptConnect() {
  if (!shouldRun_) return;
  closeSocket();  // every way here has closed it already; never leak one
  setState(State::connecting);
  UniqueFd fd = discoverAndConnect(*connector_, environment_);
  if (!fd) {
    scheduleReconnect();
    return;
  }
  socket_ = std::make_shared<Socket>(std::move(fd));
  ready_ = false;
  auto handshake = encode(HandshakePayload{1, clientID_});
  if (!handshake || sendFrame(Opcode::handshake, *handshake)) {
    closeSocket();
    scheduleReconnect();
    return;
  }
  setState(State::connected);
  startReadLoop(socket_);
}

void DiscordIPCClient::scheduleReconnect() {
  if (!shouldRun_) return;
  closeSocket();
  state_ = State::disconnected;
  emitState(state_);
  ++reconnectAttempt_;
  pendingRetry_.cancel();
  pendingRetry_ = ioQueue_->asyncAfter(reconnectDelay(reconnectAttempt_),
                                       weakly(shared_from_this(), [generation = generation_](DiscordIPCClient& c) {
                                         if (c.generation_ == generation) c.attemptConnect();
                                       }));
}

IPCResult DiscordIPCClient::sendActivity(const std::optional<RichPresence>& activity,
                                         std::optional<SteadyTime> deadline) {
  SetActivityCommand command{"SET_ACTIVITY", makeUUID(),
                             SetActivityArgs{static_cast<std::int32_t>(::getpid()), activity}};
  auto body = encode(command);
  if (!body) return IPCError::encodeFailed;
  return sendFrame(Opcode::frame, *body, deadline);
}

IPCResult DiscordIPCClient::sendFrame(Opcode opcode, std::string_view payload, std::optional<SteadyTime> deadline) {
  if (!socket_ || payload.size() > std::numeric_limits<std::uint32_t>::max()) return IPCError::writeFailed;
  SteadyTime until = deadline.value_or(std::chrono::steady_clock::now() + writeBound_);
  {
    std::lock_guard lock(writingMutex_);
    writing_ = socket_;
    if (quitDeadline_) until = std::min(until, *quitDeadline_);
  }
  auto result = writeAll(encodeFrame(static_cast<std::uint32_t>(opcode), payload), socket_->fd.get(), until);
  {
    std::lock_guard lock(writingMutex_);
    writing_.reset();
  }
  // What went out may end inside a frame, so the stream is of no further use: ending it lets
  // the read loop see the end and the reconnect follow, as for a peer that went away.
  if (result) socket_->release();
  return result;
}

void DiscordIPCClient::startReadLoop(std::shared_ptr<Socket> socket) {
  // The loop holds its socket and only a weak reference to the client: dropping the client
  // shuts the socket down, which ends the loop.
  readQueue_->async([weak = weak_from_this(), socket = std::move(socket)] {
    while (true) {
      {
        auto self = weak.lock();
        if (!self || !self->shouldRun_) break;
      }
      if (!socket->waitForRoom()) break;
      auto frame = readFrame(socket->fd.get());
      if (!frame) break;
      auto self = weak.lock();
      if (!self) return;
      // A queued frame costs its payload and a few hundred bytes of step around it, so empty
      // frames count too.
      const std::size_t bytes = frame->payload.size() + queuedFrameOverhead;
      socket->queued(bytes);
      // The count goes down also when the client is gone and the step is dropped unrun.
      auto done = std::shared_ptr<void>(nullptr, [socket, bytes](void*) { socket->handled(bytes); });
      self->ioQueue_->async(weakly(self, [socket, done, frame = std::move(*frame)](DiscordIPCClient& c) {
        c.handleFrame(socket, frame.opcode, frame.payload, done);
      }));
    }
    if (auto self = weak.lock()) {
      self->ioQueue_->async(weakly(self, [socket](DiscordIPCClient& c) { c.endOfConnection(socket); }));
    }
  });
}

void DiscordIPCClient::handleFrame(const std::shared_ptr<Socket>& from, std::uint32_t opcode, const std::string& data,
                                   const std::shared_ptr<void>& backlogShare) {
  // Frames still queued from a socket that has been replaced since must not act on the new one
  // (a stale READY would mark it ready before its handshake is answered).
  if (from != socket_) return;
  auto action = FrameAction::interpret(opcode, data);
  switch (action.kind) {
    case FrameAction::Kind::pong: (void)sendFrame(Opcode::pong, action.text); break;
    case FrameAction::Kind::ready:
      ready_ = true;
      reconnectAttempt_ = 0;
      // Like an error's step below, it keeps the frame's share of the read backlog.
      emit([backlogShare](DiscordIPCClient& c) {
        if (c.onReady) c.onReady();
      });
      if (currentActivity_) (void)sendActivity(currentActivity_);
      break;
    case FrameAction::Kind::error:
      // The text stays in the read backlog until the main thread has taken it, so that a flood
      // of errors while the main thread is busy holds up reading instead of filling memory.
      emit([text = std::move(action.text), backlogShare](DiscordIPCClient& c) {
        if (c.onError) c.onError(text);
      });
      break;
    case FrameAction::Kind::ignore: break;
  }
}

void DiscordIPCClient::endOfConnection(const std::shared_ptr<Socket>& socket) {
  // A newer socket has replaced this one, or disconnect has closed it.
  if (socket != socket_) return;
  ready_ = false;
  if (shouldRun_) {
    scheduleReconnect();
  } else {
    closeSocket();
  }
}

void DiscordIPCClient::closeSocket() {
  if (socket_) {
    socket_->release();
    socket_.reset();
  }
  ready_ = false;
}

void DiscordIPCClient::setState(State state) {
  state_ = state;
  emitState(state);
}

void DiscordIPCClient::emitState(State state) {
  emit([state](DiscordIPCClient& c) {
    if (c.onStateChange) c.onStateChange(state);
  });
}

}  // namespace lumivane
