#include "session/ClaudeSessionWatcher.h"

#include "session/InotifyEventSource.h"
#include "support/SerialQueue.h"

namespace lumivane {

std::shared_ptr<ClaudeSessionWatcher> ClaudeSessionWatcher::create(Queue& mainQueue, Options options) {
  return std::shared_ptr<ClaudeSessionWatcher>(new ClaudeSessionWatcher(mainQueue, std::move(options)));
}

ClaudeSessionWatcher::ClaudeSessionWatcher(Queue& mainQueue, Options options)
    : main_(mainQueue),
      ownScanQueue_(options.scanQueue ? nullptr : std::make_unique<SerialQueue>(scanQueueLabel)),
      queue_(options.scanQueue ? *options.scanQueue : *ownScanQueue_),
      clock_(options.clock ? *options.clock : SystemClock::instance()),
      events_(options.events ? std::move(options.events) : std::make_unique<InotifyEventSource>()),
      scanner_(options.projectsRoot ? *options.projectsRoot : projectsURL()) {}

ClaudeSessionWatcher::~ClaudeSessionWatcher() {
  // The event thread must not outlive what it reports to.
  events_->stop();
  cancelTimer();
}

void ClaudeSessionWatcher::cancelTimer() {
  if (!timer_) return;
  {
    std::lock_guard lock(timer_->mutex);
    timer_->cancelled = true;
    timer_->next.cancel();
  }
  timer_.reset();
}

void ClaudeSessionWatcher::start() {
  scanner_.allowScans();
  {
    std::lock_guard lock(publishMutex_);
    publishing_ = true;
  }
  startFileEvents();
  startTimer();
  queue_.async(weakly(shared_from_this(), [](ClaudeSessionWatcher& w) { w.scan(); }));
}

void ClaudeSessionWatcher::stop() {
  events_->stop();
  cancelTimer();
  {
    // Waits for a result being posted right now; a scan still running drops its result.
    std::lock_guard lock(publishMutex_);
    publishing_ = false;
  }
  // At quit the owner lets go right after this: a running scan is told to give up, and waited
  // for (within a bound), so the scan thread is joined here instead of outliving the program's
  // statics. A scan still reading a file stops at its next chunk.
  scanner_.stopScans();
  (void)queue_.syncFor(stopBound, [] {});
}

void ClaudeSessionWatcher::startFileEvents() {
  // Without events the timer alone keeps the session current.
  (void)events_->start(scanner_.projectsRoot(), queue_,
                       weakly(shared_from_this(), [](ClaudeSessionWatcher& w) { w.fileChanged(); }));
}

void ClaudeSessionWatcher::startTimer() {
  cancelTimer();  // a start without a stop before it must not leave two timers ticking
  timer_ = std::make_shared<Timer>();
  std::lock_guard lock(timer_->mutex);
  scheduleTick(weak_from_this(), queue_, clock_, timer_, clock_.steadyNow() + rescanInterval);
}

void ClaudeSessionWatcher::scheduleTick(const std::weak_ptr<ClaudeSessionWatcher>& weak, Queue& queue,
                                        const Clock& clock, const std::shared_ptr<Timer>& timer, SteadyTime deadline) {
  // Called with the timer's mutex held. Deadlines are fixed steps, so ticks do not drift.
  auto delay = std::chrono::duration_cast<Millis>(deadline - clock.steadyNow());
  timer->next = queue.asyncAfter(std::max(delay, Millis(0)), [weak, &queue, &clock, timer, deadline] {
    {
      std::lock_guard lock(timer->mutex);
      if (timer->cancelled) return;
      // Steps missed while the queue could not run (the process stopped, a slow git) are
      // skipped as a repeating timer skips them: each would be a rescan back to back.
      SteadyTime next = deadline + rescanInterval;
      if (const SteadyTime now = clock.steadyNow(); next <= now)
        next += ((now - deadline) / rescanInterval) * rescanInterval;
      scheduleTick(weak, queue, clock, timer, next);
    }
    if (auto watcher = weak.lock()) watcher->scan();
  });
}

void ClaudeSessionWatcher::fileChanged() {
  if (deliveryPending_) return;  // folded into the delivery already planned
  const SteadyTime now = clock_.steadyNow();
  if (!lastDelivery_ || now - *lastDelivery_ >= eventLatency) {
    lastDelivery_ = now;
    scan();
    return;
  }
  deliveryPending_ = true;
  auto delay = std::chrono::duration_cast<Millis>(*lastDelivery_ + eventLatency - now);
  queue_.asyncAfter(delay, weakly(shared_from_this(), [](ClaudeSessionWatcher& w) {
                      w.deliveryPending_ = false;
                      w.lastDelivery_ = w.clock_.steadyNow();
                      w.scan();
                    }));
}

void ClaudeSessionWatcher::scan() {
  ++scanCount_;
  publish(scanner_.scan(activeWindowSeconds_.load(), clock_));
}

void ClaudeSessionWatcher::publish(std::optional<SessionInfo> value) {
  std::lock_guard lock(publishMutex_);
  if (!publishing_) return;
  main_.async(
      weakly(shared_from_this(), [value = std::move(value)](ClaudeSessionWatcher& w) { w.assignIfChanged(value); }));
}

}  // namespace lumivane
