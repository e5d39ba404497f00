/*
 * Starts commands with fork and exec, either as a `Child` that the test keeps talking to or
 * through `capture`, which runs one to its end and collects its output. Both paths meet in
 * `execChild` on the child's side and in `decode` for the status. Pipes are opened close-on-exec,
 * so the new program keeps just the copies placed on its standard descriptors.
 */
#include "testsupport/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/syscall.h>
#include <sys/wait.h>

namespace lumivane::test {

namespace {

// Runs in the forked child and must not return, or a second copy of the test would carry on.
// `putenv` keeps the pointers it is given, which is fine here because `env` lives until the exec.
// Status 127 is what shells use for a command that could not be run.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  for (const auto& assignment : env) ::putenv(const_cast<char*>(assignment.c_str()));
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Takes over `fd` and closes it. Reading ends when the last write end is closed, so the caller
// must close its own copy first or this blocks forever.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// An exit code of 3 stays 3, while death by SIGKILL (9) becomes 137, as in a shell.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int extraFd, bool pipeStdin,
             const std::string& output) {
  int in[2] = {-1, -1};
  if (pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (pipeStdin) ::dup2(in[0], 0);
    if (!output.empty()) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (extraFd >= 0) ::dup2(extraFd, 3);
    execChild(argv, env);
  }
  if (pipeStdin) {
    ::close(in[0]);
    stdin_ = in[1];
  }
  // A pidfd turns readable when the process ends, which lets `waitExit` wait with a time limit.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  if (stdin_ >= 0) ::close(stdin_);
  // After `waitExit` has reaped the child its number may belong to another process, so it is
  // signalled only before that. The second kill covers a child that has not yet reached `setpgid`.
  if (!exited_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::write(const std::string& line) {
  std::string text = line + "\n";
  return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The status can be collected from the kernel only once, so it is stored and later calls return it
// at once.
std::optional<int> Child::waitExit(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  pollfd pfd{pidfd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  exited_ = true;
  status_ = decode(raw);
  return status_;
}

bool Child::signal(int number) { return !exited_ && ::kill(pid_, number) == 0; }

std::string capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* exitStatus,
                    std::string* errorOutput) {
  int out[2];
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (errorOutput && ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(errorOutput ? err[1] : ::open("/dev/null", O_WRONLY), 2);
    execChild(argv, env);
  }
  ::close(out[1]);
  if (errorOutput) ::close(err[1]);
  // Standard error is read after standard output; what is captured here is short.
  std::string text = drain(out[0]);
  if (errorOutput) *errorOutput = drain(err[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  if (exitStatus) *exitStatus = decode(raw);
  return text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace lumivane::test
