// The settings file as a hand edit or a crash may leave it: any bytes. Reading it must never
// crash, and every setting must come out with its own type.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "settings/QSettingsStorage.h"
#include "settings/SettingsStore.h"

namespace {
std::filesystem::path configFile;
}  // namespace

// A stored variant may claim a length of many gigabytes. Qt asks for it, is refused and
// reads the value as corrupt, as the program does; the sanitizer's allocator would instead
// end the run, so here too the request is refused.
constexpr const char* refuseHugeAllocations = "allocator_may_return_null=1:max_allocation_size_mb=1024";
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return refuseHugeAllocations;
}
extern "C" const char* __tsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return refuseHugeAllocations;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const auto dir = lumivane::fuzz::scratchConfigHome() / "vireline";
  std::filesystem::create_directories(dir);
  configFile = dir / "lumivane.conf";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(configFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  lumivane::QSettingsStorage storage;
  lumivane::SettingsStore store(storage);
  for (const auto& row : lumivane::settingsSchema) {
    const auto& value = store.get(row.setting);
    if (value.index() != lumivane::registeredDefault(row.setting).index()) std::abort();
  }
  return 0;
}
