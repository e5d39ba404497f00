/*
 * Gets short display names out of paths, dash-joined names and git remotes, and holds the
 * child-process runner that the git lookups need. A lookup for a working directory goes first to
 * the cache, then through `runGit` to `runProcess` for the origin URL, and only if that gives
 * nothing for the top of the work tree. The answer is stripped of credentials, cut to its last
 * component and cached. The string helpers return views into their argument or fresh strings and
 * keep no state; the cache is what lasts between calls. `runProcess` blocks its caller until the
 * child has ended or the time limit has passed.
 */
#include "session/ProjectNaming.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <sys/wait.h>

#include "support/TerminationSignals.h"
#include "support/Text.h"
#include "support/UniqueFd.h"

extern char** environ;

namespace lumivane {

// Trailing slashes are dropped first, so "/srv/app//" gives "app"; a path of slashes alone gives
// "/", and one without a slash comes back whole. The result points into `path` and must not
// outlive it.
std::string_view lastPathComponent(std::string_view path) {
  if (path.empty()) return path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Keeps the last non-empty piece between dashes: "-home-me-app-" gives "app", since the empty
// piece after the final dash is skipped. A name of dashes alone has no such piece and comes back
// unchanged.
std::string deriveProjectName(std::string_view name) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto dash = name.find('-', pos);
    if (dash == std::string_view::npos) dash = name.size();
    if (dash > pos) last = name.substr(pos, dash - pos);
    pos = dash + 1;
  }
  return std::string(last.empty() ? name : last);
}

std::string withoutCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // The short ssh form, user@host:path. A path with a slash before any colon is a local one.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos)
      return std::string(url);
    const auto at = url.substr(0, colon).rfind('@');
    return std::string(at == std::string_view::npos ? url : url.substr(at + 1));
  }
  const std::size_t host = scheme + 3;
  // The query and fragment go first, so that a '/' or '@' inside them cannot be taken for part of
  // the authority.
  url = url.substr(0, std::min(url.find_first_of("?#", host), url.size()));
  const std::size_t authorityEnd = std::min(url.find('/', host), url.size());
  // The search ends at the first slash after the host, so an '@' in the path stays. Taking the
  // last '@' also removes a password that contains one itself.
  const auto at = url.substr(host, authorityEnd - host).rfind('@');
  std::string out(url.substr(0, host));
  out += url.substr(at == std::string_view::npos ? host : host + at + 1);
  return out;
}

// Returns the child's trimmed standard output, and nothing unless it exited with status 0 in time
// and wrote valid UTF-8 that is more than whitespace. `shortOfResources`, when given, is reset on
// each call and set only by a failure to start.
std::optional<std::string> runProcess(const std::string& executable, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout, bool* shortOfResources,
                                      std::span<const std::string_view> unset) {
  auto cannotStart = [shortOfResources](int error) -> std::optional<std::string> {
    if (shortOfResources) *shortOfResources = error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM;
    return std::nullopt;
  };
  if (shortOfResources) *shortOfResources = false;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as its
  // standard output does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return cannotStart(errno);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) return cannotStart(error);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The pointers borrow from `executable` and `args`, which outlive the spawn; the null entry ends
  // the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The program blocks its termination signals to take them through a signalfd; git must not
  // inherit that mask, or a signal to the process group would not stop it.
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawnattr_init(&attributes); error != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return cannotStart(error);
  }
  sigset_t none;
  sigemptyset(&none);
  // Signals that are ignored stay ignored across an exec, so these are put back to their default
  // action as well as unblocked.
  sigset_t defaults = terminationSignals();
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // The whole name is compared, so unsetting GIT_DIR leaves a variable such as GIT_DIR_X alone.
    const std::string_view name = variable.substr(0, variable.find('='));
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) environment.push_back(*entry);
  }
  environment.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environment.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before reading: while it is open, the read end never
  // reports end of file and the loop would run to the deadline.
  writeEnd.reset();
  if (spawned != 0) return cannotStart(spawned);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  bool timedOut = false;
  for (;;) {
    // Worked out anew in each round, so that neither output in small pieces nor interrupted calls
    // extend the limit. Less than a millisecond left rounds down to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      timedOut = true;
      break;
    }
    if (ready == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output. A read error stops the loop too, and the exit status then
    // decides.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  bool reaped = false;
  // A child may close its output and go on running: the limit covers its exit too. It
  // normally exits right after its output ends, so the first look finds it gone.
  while (!timedOut) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      break;
    }
    // There is no child left to wait for under this pid, so it is neither killed nor waited for
    // again.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The kill comes before the blocking wait below, which could otherwise last as long as the child
  // does. The child has not been reaped yet, so the pid is still its own.
  if (timedOut) ::kill(pid, SIGKILL);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (simdjson::validate_utf8(output.data(), output.size()) == false) return std::nullopt;
  auto trimmed = trimUnicodeWhitespace(output);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// The time limit keeps a git stuck on an unreachable network file system from freezing every
// later scan.
constexpr std::chrono::milliseconds gitTimeout{10'000};

// What `git rev-parse --local-env-vars` lists: git takes its repository from these before it
// looks at "-C", so a shell that exports them (a dotfiles checkout, say) would give every
// working directory that one repository's name.
constexpr std::string_view repositoryVariables[] = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                    "GIT_CONFIG",
                                                    "GIT_CONFIG_PARAMETERS",
                                                    "GIT_CONFIG_COUNT",
                                                    "GIT_OBJECT_DIRECTORY",
                                                    "GIT_DIR",
                                                    "GIT_WORK_TREE",
                                                    "GIT_IMPLICIT_WORK_TREE",
                                                    "GIT_GRAFT_FILE",
                                                    "GIT_INDEX_FILE",
                                                    "GIT_NO_REPLACE_OBJECTS",
                                                    "GIT_REPLACE_REF_BASE",
                                                    "GIT_PREFIX",
                                                    "GIT_INTERNAL_SUPER_PREFIX",
                                                    "GIT_SHALLOW_FILE",
                                                    "GIT_COMMON_DIR"};

// Adds to the caller's flag instead of overwriting it, so a shortage in the first of two git calls
// is still known after the second succeeds.
std::optional<std::string> runGit(const std::vector<std::string>& args, bool& shortOfResources) {
  bool shortNow = false;
  auto out = runProcess("/usr/bin/git", args, gitTimeout, &shortNow, repositoryVariables);
  shortOfResources = shortOfResources || shortNow;
  return out;
}

}  // namespace

// Fallback names are cached as well, so a folder outside any repository costs its git calls once.
// A cached name is kept even if the remote changes later.
std::string ProjectNaming::repoName(const std::string& cwd) {
  if (auto it = repoNameCache.find(cwd); it != repoNameCache.end()) return it->second;
  std::string fallback(lastPathComponent(cwd));
  std::string name;
  bool shortOfResources = false;
  if (auto url = runGit({"-C", cwd, "config", "--get", "remote.origin.url"}, shortOfResources)) {
    name = std::string(lastPathComponent(withoutCredentials(*url)));
    // "git@host:team/app.git" has become "app.git" by now and ends as "app".
    if (name.ends_with(".git")) name.resize(name.size() - 4);
  } else if (auto top = runGit({"-C", cwd, "rev-parse", "--show-toplevel"}, shortOfResources)) {
    name = std::string(lastPathComponent(*top));
  } else {
    name = fallback;
  }
  // A remote whose last component is just ".git" leaves nothing once the suffix is cut.
  if (name.empty()) name = fallback;
  // A git that could not start for want of descriptors or processes, which other programs
  // share, said nothing about the folder: it is asked again next time.
  if (!shortOfResources) repoNameCache.emplace(cwd, name);
  return name;
}

}  // namespace lumivane
