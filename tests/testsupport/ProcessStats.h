#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace lumivane::test {

/// Whether the resident size says anything about the code's own use of memory: the sanitizers
/// add shadow memory and keep freed blocks in quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kPeakIsMeasurable = false;
#else
inline constexpr bool kPeakIsMeasurable = true;
#endif
#else
inline constexpr bool kPeakIsMeasurable = true;
#endif

/// A field of /proc/self/status given in kB ("VmHWM", "VmRSS"), in bytes; 0 when absent.
inline std::uint64_t processStatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

/// The peak resident set size from here on: resets the peak to the current size where the
/// kernel allows it, so that what follows is measured on its own, and returns the start value.
inline std::uint64_t startPeakMeasure() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return processStatusBytes("VmHWM");
}

/// How far the peak resident set size has grown since `startPeakMeasure` returned `start`.
inline std::uint64_t peakGrowthSince(std::uint64_t start) {
  std::uint64_t now = processStatusBytes("VmHWM");
  return now > start ? now - start : 0;
}

}  // namespace lumivane::test
