#include "events/message_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace obgw {
namespace {

using L = MessageLanguage;

TEST(MessageTable, SpotChecksInBothLanguages) {
  const struct {
    std::uint32_t id;
    L language;
    const char* text;
  } cases[] = {
      {100, L::English, "Service has started normally on port %1"},
      {100, L::Japanese, "サービスは正常に開始されました(ポート番号:%1)"},
      {108, L::English, "PARLEY logouted with system standby "},  // the trailing blank is part of it
      {109, L::English, "PARLEY relogin succeeded "},
      {109, L::Japanese, "PARLEYサービスに再ログインしました"},
      {1001, L::Japanese, "%1"},
      {6001, L::English, "configuration parameter \"%1\" is missing or empty"},
      {6002, L::Japanese, "configパラメータの \"%1\" が不正な値です。"},
      {6003, L::English, "configuration parameter \"%1\" is invalid: %2"},
      {6003, L::Japanese, "configパラメータの \"%1\" が不正な値です: %2"},
      {9501, L::Japanese, "DLLのロードに失敗しました。:%1"},
  };
  for (const auto& c : cases) {
    const char* text = MessageText(c.id, c.language);
    ASSERT_NE(text, nullptr) << c.id;
    EXPECT_STREQ(text, c.text) << c.id;
  }
  EXPECT_EQ(MessageText(0, L::English), nullptr);
  EXPECT_EQ(MessageText(9999, L::Japanese), nullptr);

  EXPECT_STREQ(CategoryName(1, L::English), "Status");
  EXPECT_STREQ(CategoryName(5, L::Japanese), "ランタイム");
  EXPECT_STREQ(CategoryName(64, L::English), "Access Log");
  EXPECT_STREQ(CategoryName(64, L::Japanese), "アクセスログ");
  EXPECT_EQ(CategoryName(0, L::English), nullptr);
  EXPECT_EQ(CategoryName(7, L::English), nullptr);
}

TEST(MessageTable, InsertsStringsInOnePass) {
  // Ten strings are needed to tell %10 from %1 followed by a zero: "%10|%1" must give "j|a", where
  // a reader of single digits would give "a0|a".
  const std::vector<std::string> ten = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  const struct {
    const char* text;
    std::vector<std::string> strings;
    std::string out;
  } cases[] = {
      {"port %1", {"59392"}, "port 59392"},
      {"%1", {"100% %1 %2"}, "100% %1 %2"},  // inserted text is never expanded again
      {"%2-%1", {"x", "y"}, "y-x"},
      {"missing %2", {"x"}, "missing %2"},
      {"100%% sure", {}, "100% sure"},
      {"ends in %", {}, "ends in %"},
      {"%0 and %a", {"x"}, "%0 and %a"},
      {"%10|%1", ten, "j|a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InsertStrings(c.text, c.strings), c.out) << c.text;
  }
}

TEST(MessageTable, RendersKnownAndUnknownMessages) {
  EXPECT_EQ(RenderMessage(105, L::English, {"1073741829"}), "PARLEY login failed (error status:1073741829)");
  EXPECT_EQ(RenderMessage(9001, L::Japanese, {"accept()"}), "通信ソケットエラー (accept())");
  // An id without a text falls back to its number, with the strings joined by ", " after a colon;
  // without strings the colon goes too.
  EXPECT_EQ(RenderMessage(4242, L::English, {"a", "b"}), "Event 4242: a, b");
  EXPECT_EQ(RenderMessage(4242, L::English, {}), "Event 4242");
}

TEST(MessageTable, LanguageFollowsTheFirstSetLocaleVariable) {
  // An empty variable counts as unset, so {"", "", "ja"} reaches the third one. The encoding after
  // the dot does not matter, and "jv_ID" shows that a leading "j" is not enough for Japanese.
  const struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    L language;
  } cases[] = {
      {nullptr, nullptr, nullptr, L::English},
      {nullptr, nullptr, "ja_JP.UTF-8", L::Japanese},
      {"", "", "ja", L::Japanese},
      {nullptr, "ja_JP.UTF-8", "en_US.UTF-8", L::Japanese},
      {"C", nullptr, "ja_JP.UTF-8", L::English},  // LC_ALL wins over LANG
      {"ja_JP.eucJP", "C", "C", L::Japanese},
      {nullptr, nullptr, "en_US.UTF-8", L::English},
      {nullptr, nullptr, "jv_ID", L::English},
  };
  for (const auto& c : cases) {
    // The "-" stands for a null variable, because streaming a null char pointer is undefined.
    EXPECT_EQ(LanguageFromLocale(c.lcAll, c.lcMessages, c.lang), c.language)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace obgw
