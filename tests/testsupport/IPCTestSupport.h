#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "discord/IPCTransport.h"
#include "support/UniqueFd.h"

namespace lumivane::test {

/// A connected pair of Unix stream sockets: one end for the code under test, one for the test.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client.reset(fds[0]);
    peer.reset(fds[1]);
  }
  UniqueFd client;
  UniqueFd peer;
};

inline bool writeAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// An environment holding exactly these variables.
inline Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

inline std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

/// Polls `condition` until it holds or `timeout` passes, for states nothing signals (such as
/// descriptors being closed by another thread).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// A connector that records every path it is asked for. It hands `accept` the path first (when
/// set), then the inner connector (when given); without either it refuses everything. Paths in
/// `foreignPaths` are reported as belonging to another user. Safe across threads.
class RecordingConnector final : public SocketConnector {
 public:
  explicit RecordingConnector(std::shared_ptr<SocketConnector> inner = nullptr) : inner_(std::move(inner)) {}

  UniqueFd connect(const std::string& path) override {
    std::function<UniqueFd(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      hook = accept;
    }
    UniqueFd fd;
    if (hook) fd = hook(path);
    if (!fd && inner_) fd = inner_->connect(path);
    if (fd) {
      std::lock_guard lock(mutex_);
      pathOf_[fd.get()] = path;
    }
    return fd;
  }

  bool peerIsSameUser(int fd) override {
    {
      std::lock_guard lock(mutex_);
      auto it = pathOf_.find(fd);
      if (it != pathOf_.end() && foreignPaths.count(it->second) != 0) return false;
    }
    return inner_ ? inner_->peerIsSameUser(fd) : true;
  }

  [[nodiscard]] std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  /// How many times this path was asked for.
  [[nodiscard]] std::size_t count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& p : paths_) n += p == path ? 1 : 0;
    return n;
  }
  void setAccept(std::function<UniqueFd(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    accept = std::move(hook);
  }

  std::set<std::string> foreignPaths;                  // set before use
  std::function<UniqueFd(const std::string&)> accept;  // set before use, or through setAccept

 private:
  std::shared_ptr<SocketConnector> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::map<int, std::string> pathOf_;
};

}  // namespace lumivane::test
