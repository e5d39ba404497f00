#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace lumivane {

/// Keeps one subscription alive; destroying (or resetting) it unsubscribes. Safe to outlive
/// the object it subscribed to.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<void> token) : token_(std::move(token)) {}
  void reset() { token_.reset(); }

 private:
  std::shared_ptr<void> token_;
};

/// A change notification with no payload: subscribers are told before a property is assigned,
/// on every assignment, changed or not. Single-threaded (the main queue); subscribers may
/// subscribe or unsubscribe while being notified.
class ChangeNotifier {
 public:
  using Callback = std::function<void()>;

  [[nodiscard]] Subscription subscribe(Callback callback) {
    auto token = std::make_shared<Callback>(std::move(callback));
    subscribers_.push_back(token);
    return Subscription(token);
  }

  void notify() {
    std::vector<std::weak_ptr<Callback>> snapshot = subscribers_;
    for (auto& weak : snapshot) {
      if (auto callback = weak.lock()) (*callback)();
    }
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  }

 private:
  std::vector<std::weak_ptr<Callback>> subscribers_;
};

/// A value whose subscribers receive the value held when they subscribe, then every newly
/// assigned value, before it is stored. Single-threaded (the main queue).
template <class T>
class Observable {
 public:
  using Callback = std::function<void(const T&)>;

  Observable() = default;
  explicit Observable(T initial) : value_(std::move(initial)) {}

  [[nodiscard]] const T& get() const { return value_; }

  void set(T value) {
    std::vector<std::weak_ptr<Callback>> snapshot = subscribers_;
    for (auto& weak : snapshot) {
      if (auto callback = weak.lock()) (*callback)(value);
    }
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    value_ = std::move(value);
  }

  [[nodiscard]] Subscription subscribe(Callback callback) {
    auto token = std::make_shared<Callback>(std::move(callback));
    subscribers_.push_back(token);
    (*token)(value_);
    return Subscription(token);
  }

 private:
  T value_{};
  std::vector<std::weak_ptr<Callback>> subscribers_;
};

}  // namespace lumivane
