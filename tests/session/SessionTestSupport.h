#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "session/FileEventSource.h"
#include "support/Clock.h"
#include "testsupport/TempDir.h"

namespace lumivane::test {

/// A clock the test sets; monotonic time moves with it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t nowMs) : nowMs_(nowMs) {}
  [[nodiscard]] WallTime now() const override { return WallTime{} + std::chrono::milliseconds(nowMs_); }
  [[nodiscard]] SteadyTime steadyNow() const override { return SteadyTime{} + std::chrono::milliseconds(nowMs_); }
  void set(std::int64_t ms) { nowMs_ = ms; }
  void advance(std::int64_t ms) { nowMs_ += ms; }
  [[nodiscard]] std::int64_t ms() const { return nowMs_; }

 private:
  std::int64_t nowMs_;
};

/// TZ for the scope, applied at once.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz) : env_("TZ", tz) { ::tzset(); }

 private:
  // Declared before `env_`, so that the zone is read again after TZ is restored.
  struct ZoneReload {
    ~ZoneReload() { ::tzset(); }
  } zoneReload_;
  ScopedEnv env_;
};

/// Sets a file's modification date to `ms` since the epoch.
inline void setMtime(const std::filesystem::path& path, std::int64_t ms) {
  timespec times[2];
  times[0].tv_sec = ms / 1000;
  times[0].tv_nsec = (ms % 1000) * 1'000'000;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

/// RFC 3339 text, UTC with milliseconds, of `ms` since the epoch.
inline std::string iso(std::int64_t ms) {
  std::time_t s = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char full[80];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return full;
}

/// One transcript line of an assistant response.
inline std::string entry(std::int64_t ms, std::int64_t input, std::int64_t output, const std::string& id = "",
                         const std::string& request = "", const std::string& model = "claude-opus-4-1-20250805") {
  std::string line = R"({"type":"assistant","timestamp":")" + iso(ms) + "\"";
  if (!request.empty()) line += R"(,"requestId":")" + request + "\"";
  line += R"(,"message":{)";
  if (!id.empty()) line += R"("id":")" + id + "\",";
  line += R"("model":")" + model + R"(","usage":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":)" +
          std::to_string(output) + "}}}";
  return line;
}

/// A file-event source the test fires by hand.
class FakeFileEventSource final : public FileEventSource {
 public:
  bool start(const std::filesystem::path& /*root*/, Queue& queue, Task onChange) override {
    queue_ = &queue;
    onChange_ = std::move(onChange);
    ++starts;
    return true;
  }
  void stop() override {
    onChange_ = nullptr;
    ++stops;
  }
  /// One report, as the real source queues it.
  void fire() {
    if (onChange_) queue_->async(onChange_);
  }
  int starts = 0;
  int stops = 0;

 private:
  Queue* queue_ = nullptr;
  Task onChange_;
};

}  // namespace lumivane::test
