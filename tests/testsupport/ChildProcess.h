#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace lumivane::test {

/// A child process in a process group of its own, killed with its group when dropped. It
/// inherits this process's environment plus `env` ("NAME=value" entries).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int extraFd = -1,
        bool pipeStdin = false, const std::string& output = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Writes one line to the child's standard input (requires `pipeStdin`); false when it fails.
  bool write(const std::string& line);
  /// The exit status once the process has ended within `timeout` (128 + signal when killed).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool signal(int number);
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

/// Runs a command to its end and returns its standard output (empty on failure); standard
/// error goes to `errorOutput` when given, otherwise to /dev/null.
std::string capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int* exitStatus = nullptr, std::string* errorOutput = nullptr);

std::string readFile(const std::filesystem::path& path);

/// Polls `condition` until it holds or `timeout` passes, for what offers nothing to await.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace lumivane::test
