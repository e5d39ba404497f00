/*
 * Lowers the calling thread's effective capabilities on construction and puts the saved set back
 * on destruction, but only if the lowering succeeded.
 */
#include "testsupport/Privileges.h"

#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

namespace lumivane::test {

namespace {

constexpr unsigned overrides = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER);

bool capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool setCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutPermissionOverride::WithoutPermissionOverride() {
  __user_cap_data_struct data[2]{};
  if (!capabilities(data)) return;
  // None of the three is in effect, so there is nothing to drop or restore.
  if ((data[0].effective & overrides) == 0) {
    active_ = true;
    return;
  }
  saved_[0] = data[0].effective;
  // Only the effective set shrinks. The permitted set keeps the bits, which is what allows the
  // destructor to raise them again.
  data[0].effective &= ~overrides;
  dropped_ = setCapabilities(data);
  active_ = dropped_;
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  if (!capabilities(data)) return;
  data[0].effective = saved_[0];
  setCapabilities(data);
}

}  // namespace lumivane::test
