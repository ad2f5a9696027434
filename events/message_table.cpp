/*
 * Holds the category names and message texts in English and Japanese, and builds an event's text
 * from them. RenderMessage looks up the text by id and language, and InsertStrings replaces its
 * numbered marks with the event's strings. An id without a row still gives a readable line made of
 * the id and the strings. LocaleLanguage picks the language from the environment. The tables are
 * constant, so the pointers that the lookups return stay valid for the life of the process.
 */
#include "events/message_table.h"

#include <cstdlib>
#include <cstring>

namespace obgw {

namespace {

// One row of either table. Both texts must be filled in, because Lookup does not fall back from
// one language to the other. A mark must mean the same in both, since both get the same strings,
// but its place may differ: 7104 starts with %3 in English and with %1 in Japanese.
struct Entry {
  std::uint32_t number;
  const char* english;
  const char* japanese;
};

// Events carry these numbers as their category. There is no row for 0, which therefore has no
// name.
const Entry kCategories[] = {
    {1, "Status", "状態"},
    {2, "Configuration", "設定"},
    {3, "Access", "アクセス"},
    {4, "Cert", "証明書"},
    {5, "Runtime", "ランタイム"},
    {6, "Application", "アプリケーション"},
    {64, "Access Log", "アクセスログ"},
};

// 108 and 109 end in a blank in English; it is part of the text.
const Entry kMessages[] = {
    {100, "Service has started normally on port %1", "サービスは正常に開始されました(ポート番号:%1)"},
    {101, "Service has stopped", "サービスが停止しました"},
    {102, "UPnP conformed router has been detected", "UPnP対応ルータを検出しました"},
    {103, "UPnP conformed router has not been detected", "UPnP対応ルータは検出されませんでした"},
    {104, "PARLEY login succeeded", "PARLEYサービスにログインしました"},
    {105, "PARLEY login failed (error status:%1)", "PARLEYサービスへのログインに失敗しました(エラー番号:%1)"},
    {106, "Service has started normally", "サービスは正常に開始されました"},
    {107, "PARLEY logouted with network error",
     "ネットワークエラーが起きたためPARLEYサービスからログアウトしました"},
    {108, "PARLEY logouted with system standby ",
     "システムスタンバイのためPARLEYサービスからログアウトしました"},
    {109, "PARLEY relogin succeeded ", "PARLEYサービスに再ログインしました"},
    {110, "Port-mapping router has been detected (%1)", "ポートマッピング対応ルータを検出しました(%1)"},
    // The router mapping kept (net/port_mapping_watch.cpp): %2 or %3 says how it was found.
    {111, "The router had lost the mapping of port %1; made again (%2)",
     "ルータがポート %1 のマッピングを失っていたため、作り直しました(%2)"},
    {112, "The router's mapping of port %1 pointed at %2; taken back (%3)",
     "ルータのポート %1 のマッピングが %2 を指していたため、取り戻しました(%3)"},
    // The owner's warnings when the internet cannot reach the port through the router at all.
    {113,
     "The router's internet address (%1) is not public: this home is behind another NAT (the internet "
     "provider's, or a second router). Clients on the internet cannot reach port %2 through it. Ask for a "
     "public address, map the port on the outer router too, or use IPv6.",
     "ルータのインターネット側アドレス(%1)はグローバルアドレスではありません: "
     "この家は別のNAT(プロバイダのもの、"
     "または2台目のルータ)の内側にあります。インターネット上のクライアントはこのアドレスを通ってポート %2 "
     "に接続できません。グローバルアドレスを申し込むか、外側のルータでもポートをマッピングするか、IPv6 "
     "を使ってください。"},
    {114,
     "The router's internet address (%1) is not the address the internet sees (%2, as the presence service "
     "tells): this home is behind another NAT (the internet provider's, or a second router). Clients on the "
     "internet cannot reach port %3 through it. Ask for a public address, map the port on the outer router "
     "too, or use IPv6.",
     "ルータのインターネット側アドレス(%1)は、インターネットから見えるアドレス(%2、プレゼンスサービスによる)"
     "と異なります: "
     "この家は別のNAT(プロバイダのもの、または2台目のルータ)の内側にあります。インターネット上の"
     "クライアントはこのアドレスを通ってポート %3 に接続できません。グローバルアドレスを申し込むか、"
     "外側のルータでもポートをマッピングするか、IPv6 を使ってください。"},
    // A reload (SIGHUP): %1 the parameters it changed, old and new; %2 those changed that wait for a restart.
    {115, "Settings reloaded; changed: %1; not applied until a restart: %2",
     "設定を再読み込みしました。変更: %1。再起動まで反映されない変更: %2"},
    {1001, "%1", "%1"},
    {6001, "configuration parameter \"%1\" is missing or empty",
     "configパラメータの \"%1\" が存在しないか、値が設定されていません"},
    {6002, "configuration parameter \"%1\" is invalid", "configパラメータの \"%1\" が不正な値です。"},
    // 6002 naming the value and what the gateway uses instead (%2): the gateway goes on with its default.
    {6003, "configuration parameter \"%1\" is invalid: %2", "configパラメータの \"%1\" が不正な値です: %2"},
    {7001, "File does not exist: %1", "ファイルが見つかりません: %1"},
    {7002, "Illegal CGI path: %1", "不正な CGI path がリクエストされました。%1"},
    {7003, "Access from not allowed host: %1", "許可されていないホストからのアクセスがありました: %1"},
    {7101, "Client \"%1\" logged in from host: %2 (new session %3)",
     "クライアント \"%1\" がホスト %2 からログインしました(新しいセッション %3)"},
    {7102, "Client \"%1\" logged in from host: %2 (resumed session %3)",
     "クライアント \"%1\" がホスト %2 からログインしました(セッション %3 を再開)"},
    {7103, "Client \"%1\" logged out from host: %2 (session %3)",
     "クライアント \"%1\" がホスト %2 からログアウトしました(セッション %3)"},
    {7104, "Session %3 of client \"%1\" lapsed (last login from host: %2)",
     "クライアント \"%1\" のセッション %3 が期限切れになりました(最後のログイン元ホスト: %2)"},
    {7105,
     "Session %3 of client \"%1\" ended: the client was removed from the registration database (last login "
     "from host: %2)",
     "クライアント \"%1\" のセッション %3 を終了しました: クライアントが登録データベースから削除されました"
     "(最後のログイン元ホスト: %2)"},
    {7106, "Session %3 of client \"%1\" ended by %4 (last login from host: %2)",
     "クライアント \"%1\" のセッション %3 を %4 が終了しました(最後のログイン元ホスト: %2)"},
    {7110, "%1 \"%2\" relayed for client \"%3\": status %4, %5 bytes, %6 ms",
     "%1 \"%2\" をクライアント \"%3\" のために中継しました: ステータス %4、%5 バイト、%6 ミリ秒"},
    {9001, "Socket error (%1)", "通信ソケットエラー (%1)"},
    {9002, "Failed to bind and open port with router (error status:%1)",
     "UPnP対応ルータのポートのオープンに失敗しました(エラー番号:%1)"},
    {9003, "Failed to bind and open port with ICF (error status:%1)",
     "ICFのポートのオープンに失敗しました(エラー番号:%1)"},
    // %2 names the port and the reason in words ("port 59392 is already in use by another program").
    {9004, "Failed to bind and open port (error status:%1): %2",
     "ポートのオープンに失敗しました(エラー番号:%1): %2"},
    {9501, "Failed to load DLL: %1", "DLLのロードに失敗しました。:%1"},
};

// Goes through the rows in order and stops at the first match, so a number entered twice would
// hide its later row. The array size is deduced, so rows can be added without keeping a count.
template <std::size_t N>
const char* Lookup(const Entry (&table)[N], std::uint32_t number, MessageLanguage language) {
  for (const auto& entry : table) {
    if (entry.number == number) {
      // English serves for whatever is not Japanese.
      return language == MessageLanguage::Japanese ? entry.japanese : entry.english;
    }
  }
  return nullptr;
}

// Compares directly instead of calling std::isdigit, for which a negative char, as a byte of
// Japanese text can be, is undefined.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* CategoryName(std::uint16_t category, MessageLanguage language) {
  return Lookup(kCategories, category, language);
}

// Null for an unknown id, which is how RenderMessage knows to use its generic form.
const char* MessageText(std::uint32_t id, MessageLanguage language) {
  return Lookup(kMessages, id, language);
}

// Makes one pass from left to right. Inserted strings go to the output and are not scanned again,
// so a client name containing "%2" appears as it is and cannot pull in another string.
std::string InsertStrings(const char* text, const std::vector<std::string>& strings) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  const char* p = text;
  while (*p != '\0') {
    // Tested before the marks, so "%%1" gives the literal text "%1" and not the first string.
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    // Marks count from 1, so "%0" is copied as ordinary text. Looking one character ahead stays
    // within the text, because at worst it reads the final zero.
    if (p[0] == '%' && IsDigit(p[1]) && p[1] != '0') {
      std::size_t index = static_cast<std::size_t>(p[1] - '0');
      std::size_t markLength = 2;
      // A mark takes a second digit whenever one follows: "%12" is string 12, not string 1 and a
      // "2", while "%123" is string 12 and a "3". A message text must therefore not put a digit
      // right after a one-digit mark.
      if (IsDigit(p[2])) {
        index = index * 10 + static_cast<std::size_t>(p[2] - '0');
        markLength = 3;
      }
      if (index <= strings.size()) {
        out += strings[index - 1];
      } else {
        // A mark without a string stays visible: with three strings, "%4" is printed as "%4".
        out.append(p, markLength);
      }
      p += markLength;
      continue;
    }
    out += *p++;
  }
  return out;
}

std::string RenderMessage(std::uint32_t id, MessageLanguage language,
                          const std::vector<std::string>& strings) {
  const char* text = MessageText(id, language);
  if (text != nullptr) {
    return InsertStrings(text, strings);
  }
  // Id 42 with the strings "a" and "b" gives "Event 42: a, b", and without strings "Event 42".
  std::string out = "Event " + std::to_string(id);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    out += i == 0 ? ": " : ", ";
    out += strings[i];
  }
  return out;
}

// The first value that is neither null nor empty decides alone, even if it is not Japanese: with
// lcAll "C" and lang "ja_JP.UTF-8" the result is English.
MessageLanguage LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  for (const char* value : {lcAll, lcMessages, lang}) {
    if (value != nullptr && value[0] != '\0') {
      // Only the first two letters count, in lower case, so "ja" and "ja_JP.UTF-8" both match.
      return std::strncmp(value, "ja", 2) == 0 ? MessageLanguage::Japanese : MessageLanguage::English;
    }
  }
  return MessageLanguage::English;
}

// Reads the environment at every call and keeps nothing, so a thread that changes these variables
// meanwhile would race with it.
MessageLanguage LocaleLanguage() {
  return LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace obgw
