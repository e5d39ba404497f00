// fake_discord_peer: the scripted Discord peer as a process of its own, for tests that start
// the whole program. See usage() for the options and the commands read from stdin.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/FakeDiscordPeer.h"

namespace {

using lumivane::test::FakeDiscordPeer;

const char* kUsage = R"(usage: fake_discord_peer (--socket PATH | --runtime-dir DIR [--index N])
                         [--log FILE] [--no-ready] [--no-replies] [--no-read]
                         [--drop-every SECONDS]

Listens on PATH (or DIR/discord-ipc-N, N defaulting to 0) like the Discord desktop client:
answers each handshake with READY and each command with a reply, unless told not to. With
--drop-every it hangs up every open connection each SECONDS (a fraction is allowed).
Writes one JSON line per event to FILE or stdout, the first being
  {"t":MS,"event":"listening","path":"..."}
then {"t":MS,"event":"connected"|"closed","connection":N}, {"t":MS,"event":"dropped","open":COUNT}
at each --drop-every, and for every frame received
  {"t":MS,"event":"frame","connection":N,"opcode":OP,"length":LEN,"payload":"<raw text>","json":<parsed or null>}
where MS is the wall-clock time in milliseconds since the Unix epoch.
Commands on stdin, one per line, act on the latest connection:
  ready | ping TEXT | close CODE MESSAGE | error MESSAGE | hangup | raw HEX | quit
Exits with status 0 on SIGTERM, SIGINT or "quit".
)";

std::string fromHex(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte, so "0aff" gives 0x0a and 0xff. The bound on i + 1 leaves out a last
  // digit that has no partner.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Runs on the stdin thread with peerMutex held. An empty line or an unknown verb matches no branch
// and does nothing.
void runCommand(FakeDiscordPeer& peer, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  // Skips the blanks after the verb but keeps those inside the text: "ping a b" leaves "a b". A
  // verb with nothing after it leaves `rest` empty.
  std::getline(in >> std::ws, rest);
  if (verb == "ready") {
    peer.sendReady();
  } else if (verb == "ping") {
    peer.sendPing(rest);
  } else if (verb == "close") {
    std::istringstream args(rest);
    int code = 0;
    // "close 4000 bad id" gives code 4000 and message "bad id". If the text does not start with a
    // number, code is 0 and the failed stream leaves the message empty.
    args >> code;
    std::string message;
    std::getline(args >> std::ws, message);
    peer.sendClose(code, message);
  } else if (verb == "error") {
    peer.sendError(rest);
  } else if (verb == "hangup") {
    peer.hangUp();
  } else if (verb == "raw") {
    peer.sendRaw(fromHex(rest));
  } else if (verb == "quit") {
    ::kill(::getpid(), SIGTERM);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  std::string runtimeDir;
  std::string logPath;
  int index = 0;
  double dropEvery = 0;
  FakeDiscordPeer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the option's operand and moves `i` past it, so that the loop does not read it as an
    // option. A missing operand ends the program with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--socket")
      socketPath = value();
    else if (arg == "--runtime-dir")
      runtimeDir = value();
    else if (arg == "--index")
      index = std::atoi(value().c_str());
    else if (arg == "--log")
      logPath = value();
    else if (arg == "--no-ready")
      options.answerHandshake = false;
    else if (arg == "--no-replies")
      options.replyToCommands = false;
    else if (arg == "--no-read")
      options.readFrames = false;
    else if (arg == "--drop-every")
      dropEvery = std::atof(value().c_str());
    else {
      std::cerr << kUsage;
      return arg == "--help" ? 0 : 2;
    }
  }
  // True when both options are given or neither is: exactly one of them must name the socket.
  if (socketPath.empty() == runtimeDir.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (socketPath.empty()) socketPath = FakeDiscordPeer::socketPathIn(runtimeDir, index).string();

  // Blocked in every thread, so that sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // A thread inherits the mask of the one that starts it, so this must come before the peer and
  // the threads below are created. Otherwise a stop signal could end the process by its default
  // action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::ofstream file;
  if (!logPath.empty()) file.open(logPath, std::ios::app);
  std::ostream& out = logPath.empty() ? std::cout : file;
  std::mutex outMutex;
  // Every line starts with its time, so that a soak run can measure intervals from the log.
  auto write = [&](const std::string& line) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::lock_guard lock(outMutex);
    // Puts the time in front of the object's own members: {"event":"closed"} becomes
    // {"t":5,"event":"closed"}. The comma is dropped for an empty object. The flush lets a test
    // that polls the log see the line at once.
    out << "{\"t\":" << ms << (line.size() > 2 ? "," : "") << line.substr(1) << '\n' << std::flush;
  };

  std::unique_ptr<FakeDiscordPeer> peer;
  std::mutex peerMutex;  // the stdin reader never uses the peer once it is gone
  {
    try {
      peer = std::make_unique<FakeDiscordPeer>(socketPath, options);
    } catch (const std::exception& e) {
      std::cerr << e.what() << '\n';
      return 1;
    }
    peer->setLogSink(write);
    write(nlohmann::json{{"event", "listening"}, {"path", socketPath}}.dump());

    std::thread([&peer, &peerMutex] {
      std::string line;
      // End of input ends only this thread; the process goes on until a stop signal.
      while (std::getline(std::cin, line)) {
        std::lock_guard lock(peerMutex);
        if (!peer) return;
        runCommand(*peer, line);
      }
    }).detach();

    if (dropEvery > 0) {
      std::thread([&peer, &peerMutex, &write, dropEvery] {
        const auto period = std::chrono::duration<double>(dropEvery);
        // Each deadline is one period after the last, not after the work, so time spent hanging up
        // does not shift later rounds: with 0.5 they fall 0.5, 1.0 and 1.5 seconds from here.
        auto next = std::chrono::steady_clock::now() + period;
        while (true) {
          std::this_thread::sleep_until(next);
          next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
          std::lock_guard lock(peerMutex);
          if (!peer) return;
          // Counted before the hang-ups, since the loop below ends only once no connection is
          // open. peerMutex is held throughout, so no stdin command comes in between.
          write(nlohmann::json{{"event", "dropped"}, {"open", peer->openConnectionCount()}}.dump());
          while (peer->openConnectionCount() > 0) peer->hangUp();
        }
      }).detach();
    }

    int received = 0;
    // The "quit" command ends up here too, as it sends SIGTERM to this process.
    sigwait(&stopSignals, &received);
    // Waits for a command or drop round in progress, then lets both threads find the peer gone.
    std::lock_guard lock(peerMutex);
    peer.reset();
  }
  {
    std::lock_guard lock(outMutex);
    // _Exit flushes no streams and runs no destructors, so this is the last chance to write. The
    // detached threads refer to locals of main, which therefore stay alive until the process ends.
    out.flush();
  }
  // The stdin reader may still be blocked in read; do not wait for it.
  std::_Exit(0);
}
