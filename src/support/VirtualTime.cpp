/*
 * Simulates time with a single ordered map of tasks shared by the queues of one timeline. Queues
 * only add entries; `advance` and `runPending` take them out through `runOneDue`, which moves the
 * clock to each due time and runs the task on the calling thread.
 */
#include "support/VirtualTime.h"

namespace lumivane {

class VirtualTime::VirtualQueue final : public Queue {
 public:
  explicit VirtualQueue(VirtualTime& time) : time_(time) {}

  void async(Task task) override { time_.schedule(time_.elapsedMs(), std::move(task)); }
  TaskHandle asyncAfter(Millis delay, Task task) override {
    // A negative delay counts as zero, so the task is due now and not in the past.
    return time_.schedule(time_.elapsedMs() + std::max<std::int64_t>(0, delay.count()), std::move(task));
  }
  // On a single virtual timeline the caller would wait forever for a queue nobody runs, so
  // synchronous work runs at once, after the work due before it.
  void sync(Task task) override {
    time_.runPending();
    task();
  }
  bool syncFor(Millis /*timeout*/, Task task) override {
    sync(std::move(task));
    return true;
  }
  [[nodiscard]] bool isCurrent() const override { return true; }

 private:
  VirtualTime& time_;
};

VirtualTime::VirtualTime(WallTime start) : start_(start) {}

WallTime VirtualTime::defaultStart() {
  return WallTime{} + std::chrono::seconds(1781524800);  // 2026-06-15T12:00:00Z
}

WallTime VirtualTime::now() const {
  std::lock_guard lock(mutex_);
  return start_ + std::chrono::milliseconds(steadyMs_ + wallOffsetMs_);
}

SteadyTime VirtualTime::steadyNow() const {
  std::lock_guard lock(mutex_);
  return SteadyTime{} + std::chrono::milliseconds(steadyMs_);
}

std::int64_t VirtualTime::elapsedMs() const {
  std::lock_guard lock(mutex_);
  return steadyMs_;
}

std::unique_ptr<Queue> VirtualTime::makeQueue(std::string_view /*label*/) {
  return std::make_unique<VirtualQueue>(*this);
}

TaskHandle VirtualTime::schedule(std::int64_t dueMs, Task task) {
  std::lock_guard lock(mutex_);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The sequence number keeps keys unique and runs tasks with equal due times in the order they
  // were queued.
  entries_.emplace(Key{dueMs, nextSequence_++}, Entry{std::move(task), cancelled});
  return TaskHandle(cancelled);
}

bool VirtualTime::runOneDue(std::int64_t limitMs) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.begin();
    if (it == entries_.end() || it->first.dueMs > limitMs) return false;
    // An overdue entry must not turn the clock back, hence the maximum.
    steadyMs_ = std::max(steadyMs_, it->first.dueMs);
    entry = std::move(it->second);
    entries_.erase(it);
  }
  // Runs after the entry is erased and the lock released: a task that calls `runPending` cannot
  // start itself again, and other threads can queue work meanwhile. A cancelled entry is dropped
  // but still counts as a step, so the callers' loops go on.
  if (!entry.cancelled->load()) entry.task();
  return true;
}

void VirtualTime::advance(Millis delta) {
  std::int64_t target = elapsedMs() + delta.count();
  while (runOneDue(target)) {
  }
  std::lock_guard lock(mutex_);
  // Covers the stretch after the last task: from 0, advancing by 100 with one task due at 30 runs
  // it at 30 and ends at 100.
  steadyMs_ = std::max(steadyMs_, target);
}

void VirtualTime::runPending() {
  while (runOneDue(elapsedMs())) {
  }
}

void VirtualTime::jumpWallClock(std::chrono::milliseconds delta) {
  std::lock_guard lock(mutex_);
  wallOffsetMs_ += delta.count();
}

std::size_t VirtualTime::pendingCount() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Cancelled entries stay in the map until their due time is reached, so they are left out here.
  for (const auto& [key, entry] : entries_) n += entry.cancelled->load() ? 0 : 1;
  return n;
}

}  // namespace lumivane
