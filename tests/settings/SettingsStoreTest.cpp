/*
 * Runs a settings store over an in-memory storage and checks both directions: what the getters
 * make of the stored values, and what the setters write back. Tests that need stored values put
 * them in the storage before building the store on it. The storage's write counter shows whether
 * reading a setting also wrote something, and its value map shows the exact type that a setter
 * stored.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "settings/SettingsStore.h"
#include "testsupport/CommaLocale.h"

namespace lumivane {
namespace {

TEST(SettingsStore, EmptyStorageGivesTheRegisteredDefaultsAndWritesNothing) {
  MemoryStorage storage;
  SettingsStore store(storage);
  EXPECT_EQ(SettingValue(store.clientID()), registeredDefault(Setting::clientID));
  EXPECT_TRUE(store.presenceEnabled());
  EXPECT_TRUE(store.showModel());
  EXPECT_TRUE(store.showTokens());
  EXPECT_TRUE(store.showProject());
  EXPECT_FALSE(store.doNotDisturb());
  EXPECT_EQ(store.largeImageKey(), "claude-color");
  EXPECT_EQ(store.smallImageKey(), "discord-presence-icon");
  EXPECT_EQ(store.activityType(), 0);
  EXPECT_EQ(store.idleWindowSeconds(), 300.0);
  // Reading a default must not save it: the counter is still zero after all the getters above.
  EXPECT_EQ(storage.writeCount, 0);
}

TEST(SettingsStore, EveryAssignmentNotifiesBeforeStoringThenWritesWithItsType) {
  MemoryStorage storage;
  SettingsStore store(storage);
  std::vector<bool> seenWhileNotified;
  // The callback asks the store for the value instead of being handed it, so it records what is
  // stored at the moment of notification. `sub` has to stay alive for the calls to arrive.
  auto sub = store.subscribe([&] { seenWhileNotified.push_back(store.showModel()); });
  store.setShowModel(false);
  store.setShowModel(false);  // same value: notified and written again
  // The first call still sees the default true, because false is not stored yet; the second sees
  // the false left by the first.
  EXPECT_EQ(seenWhileNotified, (std::vector<bool>{true, false}));
  EXPECT_EQ(storage.writeCount, 2);
  EXPECT_EQ(storage.values.at("showModel"), SettingValue(false));
  // The integer literal must end up in the storage as the floating-point 600.0: the stored type
  // follows the setting.
  store.setIdleWindowSeconds(600);
  EXPECT_EQ(storage.values.at("idleWindowSeconds"), SettingValue(600.0));
  store.setActivityType(3);
  EXPECT_EQ(storage.values.at("activityType"), SettingValue(std::int64_t{3}));
}

TEST(SettingsStore, StoredValuesAreHeldUncheckedAndWrongTypesConvert) {
  struct Row {
    const char* key;
    SettingValue stored;
    SettingValue expected;
  };
  const Row rows[] = {
      {"clientID", std::string("  42  "), std::string("  42  ")},  // only the connection trims
      {"clientID", std::int64_t{1234567890123}, std::string("1234567890123")},
      {"clientID", true, registeredDefault(Setting::clientID)},  // unreadable text: default
      {"largeImageKey", std::string(""), std::string("")},       // empty is not missing
      {"activityType", std::int64_t{4}, std::int64_t{4}},
      {"activityType", std::string("5"), std::int64_t{5}},
      {"activityType", std::string("abc"), std::int64_t{0}},
      {"activityType", 2.9, std::int64_t{2}},
      {"activityType", true, std::int64_t{1}},
      // Beyond 64 bits: the nearest end of the range, never a wrapped-around small number.
      {"activityType", std::string("-99999999999999999999"), std::numeric_limits<std::int64_t>::min()},
      {"activityType", std::string("-18446744073709551614"), std::numeric_limits<std::int64_t>::min()},
      {"activityType", std::string("99999999999999999999"), std::numeric_limits<std::int64_t>::max()},
      {"idleWindowSeconds", std::string("7200"), 7200.0},
      {"idleWindowSeconds", std::int64_t{60}, 60.0},
      {"idleWindowSeconds", std::string("soon"), 0.0},
      {"idleWindowSeconds", std::string(" 450.5 min"), 450.5},
      {"idleWindowSeconds", std::string("nan"), 0.0},  // a NaN window would never end a session
      {"idleWindowSeconds", std::string("-inf"), 0.0},
      {"showModel", std::string("false"), false},
      {"showModel", std::string("YES"), true},
      {"showModel", std::string("0"), false},
      {"showModel", std::int64_t{2}, true},
      {"showModel", std::numeric_limits<double>::quiet_NaN(), false},  // no number, so off
      {"doNotDisturb", std::string("true"), true},
      {"doNotDisturb", std::string("garbage"), false},
  };
  // A new storage and store for each row, so no row sees another's value and the write count
  // starts at zero.
  for (const auto& row : rows) {
    MemoryStorage storage;
    storage.values[row.key] = row.stored;
    SettingsStore store(storage);
    // Each `key` in the table must name a real setting, since the lookup result is dereferenced
    // directly. The message tells which row failed.
    EXPECT_EQ(store.get(*settingNamed(row.key)), row.expected) << row.key << " = " << formatSettingValue(row.stored);
    // Conversion happens on reading only; the odd stored value is not replaced by the converted
    // one.
    EXPECT_EQ(storage.writeCount, 0);
  }
}

TEST(SettingsStore, StoredTextReadsWithADecimalPointUnderACommaLocale) {
  test::CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma could be set up";
  MemoryStorage storage;
  // A parser that followed the locale would stop at the point and read 450 instead of 450.5.
  storage.values["idleWindowSeconds"] = std::string("450.5");
  storage.values["activityType"] = std::string("2.9");
  SettingsStore store(storage);
  EXPECT_EQ(store.get(Setting::idleWindowSeconds), SettingValue(450.5));
  EXPECT_EQ(store.get(Setting::activityType), SettingValue(std::int64_t{2}));
}

TEST(SettingsStore, StoredIntegerTextKeepsEverySixtyFourBitValue) {
  // The settings file holds integers as text; the command line accepts any 64-bit value.
  for (const char* text : {"9007199254740993", "123456789012345678", "-9007199254740993", "9223372036854775807",
                           "-9223372036854775807", "-9223372036854775808"}) {
    // None of these may pass through a double, which is exact only up to 2^53: 9007199254740993 is
    // 2^53 + 1 and would come back as 9007199254740992. The last text has a magnitude one above
    // the largest signed value, so reading the digits first and negating afterwards would
    // overflow.
    MemoryStorage storage;
    storage.values["activityType"] = std::string(text);
    SettingsStore store(storage);
    EXPECT_EQ(formatSettingValue(store.get(Setting::activityType)), text);
  }
}

}  // namespace
}  // namespace lumivane
