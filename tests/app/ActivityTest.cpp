#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/Activity.h"
#include "discord/Payload.h"
#include "settings/SettingsStore.h"
#include "testsupport/CommaLocale.h"

namespace lumivane {
namespace {

// formatTokens -------------------------------------------------------------------------------

TEST(FormatTokens, ShortFormsUnderACommaLocale) {
  test::CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma could be set up";
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0"},
      {-5, "-5"},
      {-1500, "-1500"},
      {999, "999"},
      {1000, "1.0K"},
      {1234, "1.2K"},
      {1250, "1.2K"},
      {15600, "15.6K"},
      {999949, "999.9K"},
      {999950, "1000.0K"},
      {999999, "1000.0K"},
      {1000000, "1.0M"},
      {2345678, "2.3M"},
      {12345678901, "12345.7M"},
  };
  for (const auto& [n, expected] : rows) EXPECT_EQ(formatTokens(n), expected) << n;
}

// buildPresence ------------------------------------------------------------------------------

class BuildPresenceTest : public ::testing::Test {
 protected:
  SessionInfo session{"api", std::string("Opus 4.1"), 1'750'000'000'000, 12345, WallTime{}};
  MemoryStorage storage;
  SettingsStore settings{storage};
};

TEST_F(BuildPresenceTest, DefaultSettingsGiveTheFullActivity) {
  EXPECT_EQ(
      encode(buildPresence(session, settings)),
      R"({"type":0,"name":"Opus 4.1","details":"Working on: api","state":"12.3K tokens",)"
      R"("timestamps":{"start":1750000000000},"assets":{"large_image":"claude-color",)"
      R"("large_text":"lumivane","small_image":"discord-presence-icon","small_text":"Active session"},)"
      R"("buttons":[{"label":"What is Claude Code","url":"https://docs.anthropic.com/en/docs/claude-code/overview"}]})");
}

TEST_F(BuildPresenceTest, SwitchesHideOnlyTheirPart) {
  settings.setShowModel(false);
  settings.setShowProject(false);
  settings.setShowTokens(false);
  settings.setLargeImageKey("");
  settings.setSmallImageKey(" ");
  RichPresence p = buildPresence(session, settings);
  EXPECT_EQ(p.name, "lumivane");
  EXPECT_EQ(p.details, std::nullopt);
  EXPECT_EQ(p.state, std::nullopt);
  ASSERT_TRUE(p.assets);
  EXPECT_EQ(p.assets->large_image, std::nullopt);
  EXPECT_EQ(p.assets->large_text, "lumivane");
  EXPECT_EQ(p.assets->small_image, " ");  // only a text with no characters counts as empty
  EXPECT_EQ(p.timestamps, (Timestamps{1'750'000'000'000, std::nullopt}));
  ASSERT_TRUE(p.buttons);
  EXPECT_EQ(p.buttons->size(), 1U);
}

// Either image key may be the empty one: each leaves out its own image only, never sends it
// as an empty key, and keeps both hover texts.
TEST_F(BuildPresenceTest, AnEmptyImageKeyLeavesOutOnlyItsImage) {
  struct Row {
    const char* large;
    const char* small;
    std::optional<std::string> largeSent;
    std::optional<std::string> smallSent;
  };
  const Row rows[] = {
      {"", "icon", std::nullopt, "icon"},
      {"claude-color", "", "claude-color", std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    settings.setLargeImageKey(row.large);
    settings.setSmallImageKey(row.small);
    RichPresence p = buildPresence(session, settings);
    ASSERT_TRUE(p.assets);
    EXPECT_EQ(p.assets->large_image, row.largeSent) << '"' << row.large << "\", \"" << row.small << '"';
    EXPECT_EQ(p.assets->small_image, row.smallSent) << '"' << row.large << "\", \"" << row.small << '"';
    EXPECT_EQ(p.assets->large_text, "lumivane");
    EXPECT_EQ(p.assets->small_text, "Active session");
  }
}

TEST_F(BuildPresenceTest, NameStateAndTypeFallbacks) {
  session.model.reset();
  session.totalTokens = 0;
  EXPECT_EQ(buildPresence(session, settings).name, "lumivane");
  EXPECT_EQ(buildPresence(session, settings).state, std::nullopt);
  session.totalTokens = -3;
  EXPECT_EQ(buildPresence(session, settings).state, std::nullopt);
  session.model = "";
  EXPECT_EQ(buildPresence(session, settings).name, "");  // present but empty stays as it is

  const std::pair<std::int64_t, std::int64_t> types[] = {{0, 0}, {1, 0}, {2, 2}, {3, 3},
                                                         {4, 0}, {5, 5}, {6, 0}, {-1, 0}};
  for (const auto& [stored, sent] : types) {
    settings.setActivityType(stored);
    EXPECT_EQ(buildPresence(session, settings).type, sent) << stored;
  }
}

TEST_F(BuildPresenceTest, LongTextsAreCutToDiscordsMeasureNeverInsideACharacter) {
  // Characters of the Basic Multilingual Plane count once, however many bytes they take.
  for (const std::string character : {"\xC3\xA9", "\xE6\xBC\xA2"}) {  // é, two bytes; 漢, three
    std::string name;
    for (int i = 0; i < 200; ++i) name += character;
    session.projectName = name;
    RichPresence p = buildPresence(session, settings);
    ASSERT_TRUE(p.details);
    // "Working on: " is 12 code points, leaving 116 of the name.
    EXPECT_EQ(*p.details, "Working on: " + name.substr(0, 116 * character.size())) << character;
    EXPECT_TRUE(encode(p).has_value());  // still valid UTF-8
  }

  session.projectName = "short";
  EXPECT_EQ(buildPresence(session, settings).details, "Working on: short");
  // A character beyond the Basic Multilingual Plane takes two units, and is never split.
  EXPECT_EQ(truncateUTF16Units("ab\xF0\x9F\x98\x80"
                               "cd",
                               4),
            "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(truncateUTF16Units("ab\xF0\x9F\x98\x80"
                               "cd",
                               3),
            "ab");
  EXPECT_EQ(truncateUTF16Units(std::string(128, 'x'), 128), std::string(128, 'x'));
}

// Discord measures a text's length as JavaScript does, in UTF-16 code units: a character
// outside the Basic Multilingual Plane (an emoji, a rare CJK ideograph) counts twice. A text
// that is short enough in code points can still be too long there, and the whole activity is
// then refused.
std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // a four-byte sequence is a surrogate pair
  }
  return units;
}

TEST_F(BuildPresenceTest, TextsFitDiscordsLimitAlsoWithCharactersBeyondTheBasicPlane) {
  struct Case {
    const char* what;
    std::string character;  // repeated to make the long text
  } cases[] = {
      {"emoji", "\xF0\x9F\x98\x80"},            // U+1F600
      {"CJK extension B", "\xF0\xA0\x80\x80"},  // U+20000
  };
  for (const auto& c : cases) {
    std::string longText;
    for (int i = 0; i < 100; ++i) longText += c.character;
    session.projectName = longText;
    session.model = longText;
    RichPresence p = buildPresence(session, settings);
    ASSERT_TRUE(p.details && p.name) << c.what;
    EXPECT_LE(utf16Length(*p.details), maxActivityTextLength) << c.what << " in the details";
    EXPECT_LE(utf16Length(*p.name), maxActivityTextLength) << c.what << " in the name";
    EXPECT_TRUE(encode(p).has_value()) << c.what;
  }
}

// A model the family table does not know comes through verbatim (a gateway's or a custom
// deployment's identifier); as the activity's name it is held to the same limit as the two lines.
TEST_F(BuildPresenceTest, LongModelNameIsCutLikeTheOtherTexts) {
  std::string model = "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/";
  while (model.size() < 200) model += "x";
  session.model = model;
  RichPresence p = buildPresence(session, settings);
  ASSERT_TRUE(p.name);
  EXPECT_EQ(*p.name, model.substr(0, maxActivityTextLength));
}

TEST_F(BuildPresenceTest, SignatureIgnoresLastModifiedAndFollowsTheTokenText) {
  SessionInfo later = session;
  later.lastModified += std::chrono::hours(1);
  EXPECT_EQ(signature(buildPresence(session, settings)), signature(buildPresence(later, settings)));
  session.totalTokens = 12340;
  later.totalTokens = 12349;
  EXPECT_EQ(signature(buildPresence(session, settings)), signature(buildPresence(later, settings)));
  later.totalTokens = 12360;
  EXPECT_NE(signature(buildPresence(session, settings)), signature(buildPresence(later, settings)));
}

TEST(Signature, UnencodableActivityGetsAFreshUpperCaseUUID) {
  RichPresence p;
  p.name = "\xFF\xFE";  // not UTF-8
  std::string a = signature(p);
  std::string b = signature(p);
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36U);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
  EXPECT_EQ(a[14], '4');  // version 4
}

// Encoding -----------------------------------------------------------------------------------

TEST(Encoding, PresentAbsentAndEmptyFields) {
  struct Row {
    const char* name;
    RichPresence presence;
    const char* json;
  };
  const Row rows[] = {
      {"all absent", RichPresence{}, "{}"},
      {"empty parts",
       RichPresence{0, "", std::nullopt, std::nullopt, Timestamps{}, Assets{}, std::vector<PresenceButton>{}},
       R"({"type":0,"name":"","timestamps":{},"assets":{},"buttons":[]})"},
      {"escaping",
       RichPresence{std::nullopt, "a\"b\\c\n\x01/", std::nullopt, std::nullopt, Timestamps{-1, 2}, std::nullopt,
                    std::nullopt},
       R"({"name":"a\"b\\c\n\u0001/","timestamps":{"start":-1,"end":2}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(encode(row.presence), row.json) << row.name;
}

TEST(Encoding, CommandsAndHandshake) {
  EXPECT_EQ(encode(HandshakePayload{1, "123"}), R"({"v":1,"client_id":"123"})");
  SetActivityCommand clear{"SET_ACTIVITY", "N", SetActivityArgs{42, std::nullopt}};
  EXPECT_EQ(encode(clear), R"({"cmd":"SET_ACTIVITY","nonce":"N","args":{"pid":42,"activity":null}})");
  RichPresence typed;
  typed.type = 3;
  SetActivityCommand set{"SET_ACTIVITY", "N", SetActivityArgs{42, typed}};
  EXPECT_EQ(encode(set), R"({"cmd":"SET_ACTIVITY","nonce":"N","args":{"pid":42,"activity":{"type":3}}})");
}

TEST(Encoding, RepeatEncodingsAreByteIdentical) {
  MemoryStorage storage;
  SettingsStore settings(storage);
  SessionInfo s{"ünïcødé ✨", std::string("Sonnet 4.5"), 1, 2'000'000, WallTime{}};
  auto first = encode(buildPresence(s, settings));
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(encode(buildPresence(s, settings)), first);
  EXPECT_NE(first->find("ünïcødé ✨"), std::string::npos);  // written as UTF-8, not escaped
}

}  // namespace
}  // namespace lumivane
