#pragma once

namespace lumivane::test {

/// For the scope, the calling thread loses the capabilities that let root read, write and
/// remove regardless of permission bits, so permission failures can be tested when the
/// tests run as root (as in CI). Threads started meanwhile inherit the reduced set. Does
/// nothing for an ordinary user, whose permission bits already apply.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride();
  ~WithoutPermissionOverride();
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

  /// Whether permission bits now apply to this thread.
  [[nodiscard]] bool active() const { return active_; }

 private:
  bool dropped_ = false;
  bool active_ = false;
  unsigned saved_[2] = {0, 0};
};

}  // namespace lumivane::test
