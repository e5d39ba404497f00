#pragma once

// Small checks shared by the fuzz targets. They depend on nothing of the code under test, so
// that a target states its expectations independently of the implementation it checks.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

// Provided by the sanitizer runtimes (the fuzz engine, the asan preset); absent otherwise.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*)) __attribute__((weak));

namespace lumivane::fuzz {

/// A fresh temp dir, removed at exit, made the XDG config home: a target that writes settings
/// or autostart entries never touches the real ones.
inline std::filesystem::path scratchConfigHome() {
  static std::filesystem::path dir;
  std::string name = (std::filesystem::temp_directory_path() / "lumivane-fuzz-XXXXXX").string();
  if (!::mkdtemp(name.data())) std::abort();
  dir = name;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  ::setenv("XDG_CONFIG_HOME", name.c_str(), 1);
  return dir;
}

/// What a lead byte starts: how many continuation bytes follow, and the range of the first
/// of them (narrower after E0, ED, F0 and F4). False for a byte that cannot lead.
inline bool utf8Lead(unsigned char b, std::size_t& need, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
/// U+10FFFF).
inline bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0, hi = 0;
    if (!utf8Lead(b, need, lo, hi)) return false;
    if (need >= text.size() - i) return false;  // the sequence is cut off
    for (std::size_t k = 1; k <= need; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

/// How many bytes at the end of `text` are the start of a character cut off there (a lead
/// byte and the continuation bytes it allows so far); 0 when `text` does not end so.
inline std::size_t cutCharacterBytes(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto b = static_cast<unsigned char>(text[text.size() - back]);
    if (b >= 0x80 && b < 0xC0) continue;  // a continuation byte: the lead lies further back
    std::size_t need = 0;
    unsigned char lo = 0, hi = 0;
    if (!utf8Lead(b, need, lo, hi) || back > need) return 0;  // no lead, or the character is whole
    if (back >= 2) {
      auto c = static_cast<unsigned char>(text[text.size() - back + 1]);
      if (c < lo || c > hi) return 0;
    }
    return back;
  }
  return 0;
}

/// An unterminated last line that is valid UTF-8 up to a character cut off at its end is
/// still being written: it does not count yet, and it does not make the file invalid.
inline bool isCutInsideCharacter(std::string_view lastLine) {
  std::size_t cut = cutCharacterBytes(lastLine);
  return cut != 0 && isValidUtf8(lastLine.substr(0, lastLine.size() - cut));
}

/// Ends the process on any single allocation larger than `limit` bytes while the guard lives.
/// Needs a sanitizer runtime; without one it checks nothing, so the replay tests still run.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t limit) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks && __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    (void)installed;
    current().store(limit, std::memory_order_relaxed);
  }
  ~AllocationLimit() { current().store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed); }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

 private:
  static std::atomic<std::size_t>& current() {
    static std::atomic<std::size_t> limit{std::numeric_limits<std::size_t>::max()};
    return limit;
  }
  static void onMalloc(const volatile void* /*pointer*/, std::size_t size) {
    std::size_t limit = current().load(std::memory_order_relaxed);
    if (size > limit) {
      // Lifted first: printing may allocate, and must not land here again.
      current().store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
      std::fprintf(stderr, "allocation of %zu bytes above the limit of %zu\n", size, limit);
      std::abort();
    }
  }
  static void onFree(const volatile void* /*pointer*/) {}
};

}  // namespace lumivane::fuzz
