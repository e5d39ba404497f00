#include "support/InstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace lumivane {

std::string InstanceLock::runtimePath(std::string_view appID, std::string_view suffix) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + '/' + std::string(appID) + std::string(suffix);
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return (temp / (std::string(appID) + '-' + std::to_string(::getuid()) + std::string(suffix))).string();
}

namespace {

enum class NameClaim { claimed, heldByUs, unavailable };

// Binds the abstract name that stands for `path`. It lives exactly as long as the process
// holding it and no file system clean-up can remove it; any user may bind any such name, so a
// holder counts only when it runs as this user.
NameClaim claimName(const std::string& path, UniqueFd& out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  char hashed[32];
  (void)std::snprintf(hashed, sizeof hashed, "%016zx", std::hash<std::string>{}(path));
  std::string name = "lumivane-lock-" + std::to_string(::getuid()) + "-" + hashed;
  // address.sun_path[0] stays NUL: the abstract namespace.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return NameClaim::unavailable;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    // Never accepted: each launch that asks leaves a connection queued here. That happens
    // only after the file was removed, and a full queue leaves the file lock to decide.
    if (::listen(fd.get(), SOMAXCONN) != 0) return NameClaim::unavailable;
    out = std::move(fd);
    return NameClaim::claimed;
  }
  if (errno != EADDRINUSE) return NameClaim::unavailable;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return NameClaim::unavailable;
  // A full queue tells nothing of who holds the name, and another user can fill it.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return NameClaim::unavailable;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return NameClaim::unavailable;
  return peer.uid == ::getuid() ? NameClaim::heldByUs : NameClaim::unavailable;
}

}  // namespace

InstanceLock::Outcome InstanceLock::acquire(const std::string& path) {
  // O_NOFOLLOW: in a shared temp dir another user could plant a link here.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    // Not a file of ours: planted by another user, who may hold a lock on it, or one we cannot
    // open. It tells nothing of our instances; the name, which counts only when this user
    // holds it, is the guard then.
    switch (claimName(path, name_)) {
      case NameClaim::claimed: return Outcome::acquired;
      case NameClaim::heldByUs: return Outcome::heldElsewhere;
      case NameClaim::unavailable: return Outcome::unavailable;
    }
  }
  int result;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
  // The file lock alone decides when the name cannot be had (another user's, or no socket).
  if (claimName(path, name_) == NameClaim::heldByUs) return Outcome::heldElsewhere;
  fd_ = std::move(fd);
  return Outcome::acquired;
}

}  // namespace lumivane
