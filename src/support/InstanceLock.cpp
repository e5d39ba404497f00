#include "support/InstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/file.h>

namespace lumivane {

std::string InstanceLock::runtimePath(std::string_view appID, std::string_view suffix) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + '/' + std::string(appID) + std::string(suffix);
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return (temp / (std::string(appID) + '-' + std::to_string(::getuid()) + std::string(suffix))).string();
}

InstanceLock::Outcome InstanceLock::acquire(const std::string& path) {
  // O_NOFOLLOW: in a shared temp dir another user could plant a link here.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Outcome::unavailable;
  int result;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
  fd_ = std::move(fd);
  return Outcome::acquired;
}

}  // namespace lumivane
