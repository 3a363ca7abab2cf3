/*
 * Checks how cookies are written and read, and the flash message cookies built on them.
 * CookieString formats a Cookie, while ReadCookies and CookieValue parse Cookie headers. The
 * message helpers write a message as a cookie, read messages back from a request in the order of
 * the AllMessages table, and expire the ones shown. requestWithCookiesOf turns a response's
 * Set-Cookie lines into the header a browser would send back, and asServed percent-decodes it as
 * the HTTP library does. A round trip therefore takes the same steps as in service.
 */
#include "server/cookies.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/messages.h"
#include "support/pattern.h"

namespace vl {
namespace {

Cookie named(std::string name, std::string value) {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

// What a browser sends back for the Set-Cookie lines of `w` (name=value
// pairs in the given order).
http::Request requestWithCookiesOf(const http::Response& w, bool reverse = false) {
  // Only the name=value part before the first "; " goes back, as a browser drops the attributes.
  std::vector<std::string> pairs;
  for (const std::string& line : w.HeaderValues("Set-Cookie")) pairs.push_back(line.substr(0, line.find("; ")));
  // The reverse order shows that reading does not depend on the order the browser sends.
  if (reverse) std::reverse(pairs.begin(), pairs.end());
  std::string header;
  for (const auto& p : pairs) header += (header.empty() ? "" : "; ") + p;
  http::Request r;
  r.Headers.emplace_back("Cookie", header);
  return r;
}

// Values with spaces or commas are quoted. Quote, semicolon and backslash characters are dropped,
// as are non-ASCII and control bytes: "caf\xc3\xa9\x01\x7f" becomes "caf".
TEST(CookiesTest, ValueQuotingAndFiltering) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"User session expired", "\"User session expired\""},
      {"a,b", "\"a,b\""},
      {"a\"b;c\\d", "abcd"},
      {"caf\xc3\xa9\x01\x7f", "caf"},
      {"", ""},
      {msg::InvalidAdminName.Text, "\"" + msg::InvalidAdminName.Text + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(CookieString(named("n", c.value)), "n=" + c.written);
  }
}

TEST(CookiesTest, AttributesAndInvalidNames) {
  Cookie c = named("selectDomId", "v-pills-ad");
  c.Path = "/";
  c.Expires = Time(1700000000, 0, 0);
  // Expires is written as a GMT date from the Time value.
  EXPECT_EQ(CookieString(c), "selectDomId=v-pills-ad; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT");
  c.HttpOnly = true;
  c.Secure = true;
  c.SameSite = "Lax";
  EXPECT_EQ(CookieString(c),
            "selectDomId=v-pills-ad; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; HttpOnly; Secure; SameSite=Lax");
  // A name with a space, or an empty name, gives no cookie at all.
  EXPECT_EQ(CookieString(named("bad name", "x")), "");
  EXPECT_EQ(CookieString(named("", "x")), "");
}

TEST(CookiesTest, ReaderSkipsMalformedCookies) {
  http::Request r;
  // Both headers are read, whatever the case of the header name. Segments with a bad name, an
  // empty name, a backslash or an unterminated quote are skipped. "d" with no '=' is kept with an
  // empty value.
  r.Headers.emplace_back("Cookie", "a=1; bad name=2; =3; b=\"quoted value\"; c=x\\y; ;; d; e=\"\"");
  r.Headers.emplace_back("cookie", "a=second; f=\"unterminated");
  auto cookies = ReadCookies(r);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& c : cookies) got.emplace_back(c.Name, c.Value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "quoted value"}, {"d", ""}, {"e", ""}, {"a", "second"}};
  EXPECT_EQ(got, want);
  // When a name repeats, CookieValue answers the first, and an absent name gives nullopt.
  EXPECT_EQ(CookieValue(r, "a"), "1");
  EXPECT_EQ(CookieValue(r, "zz"), std::nullopt);
}

TEST(CookiesTest, FlashCookieHasRootPathAndTheShowingAnswerExpiresIt) {
  http::Response w;
  writeMessageCookie(w, msg::InvalidPassword);
  auto lines = w.HeaderValues("Set-Cookie");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(testing::FullMatch(lines[0], R"(invalidPassword="Invalid password"; Path=/; Expires=\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT)"))
      << lines[0];

  // Same name and path, expiry in the past: the browser drops it.
  http::Response shown;
  // Expiring a message sends a cookie with the same name and path, an empty value and the epoch as
  // its expiry.
  expireMessageCookies(shown, readMessageCookies(requestWithCookiesOf(w)));
  EXPECT_EQ(shown.HeaderValues("Set-Cookie"),
            std::vector<std::string>{"invalidPassword=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
}

// The Cookie header as our handlers see it: the HTTP library hands header
// values over percent-decoded.
http::Request asServed(http::Request r) {
  for (auto& [name, value] : r.Headers) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      // Only a '%' followed by two hex digits is decoded, so "%41" becomes 'A'. A lone '%' stays
      // as it is.
      if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
        out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += value[i];
      }
    }
    value = out;
  }
  return r;
}

// Message arguments are what the administrator typed: they come back as
// typed, whatever bytes they hold.
TEST(CookiesTest, FlashTextRoundTripsExactly) {
  const std::string texts[] = {
      "Invalid file path: Zo\xc3\xab-\"quoted\" for LogDir",
      "a;b\\c",
      "100% done, %41 stays %41, ~41 stays ~41",
      msg::InvalidAdminName.Text,
      "tab\there\x01\x7f",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    http::Response w;
    writeMessageCookie(w, "InvalidFilePath", text, "danger");
    const std::string line = w.Header("Set-Cookie");
    // Every byte of the Set-Cookie line is printable ASCII, so the text has to be encoded.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
    auto messages = readMessageCookies(asServed(requestWithCookiesOf(w)));
    ASSERT_EQ(messages.size(), 1u) << line;
    // The encoding must survive the percent-decoding in asServed. That is why "%41" in a text
    // still reads back as "%41".
    EXPECT_EQ(messages[0].Text, text);
  }
  // A value another writer set is read as it stands where it has no escape.
  EXPECT_EQ(DecodeFlashText("50% ~zz ~4"), "50% ~zz ~4");
}

TEST(CookiesTest, OnlyAnswersShownToTheUserConsumeMessages) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool shown;
  } cases[] = {
      {{}, true},
      {{{"Sec-Fetch-Mode", "navigate"}}, true},
      {{{"Sec-Fetch-Mode", "cors"}}, false},
      {{{"Sec-Fetch-Mode", "same-origin"}}, false},
      {{{"X-Requested-With", "XMLHttpRequest"}}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& h : c.headers) r.Headers.push_back(h);
    // No header, or "navigate", counts as shown. "cors", "same-origin" and XMLHttpRequest calls do
    // not consume messages.
    EXPECT_EQ(ShownToUser(r), c.shown) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

TEST(CookiesTest, FlashMessagesReadBackInTableOrder) {
  http::Response w;
  writeMessageCookie(w, msg::SessionCreationFailure);
  writeMessageCookieSprintf(w, msg::InvalidFilePath, {"/var/x y", "Log"});
  writeMessageCookie(w, msg::InvalidAdminName);
  writeMessageCookieSprintf(w, msg::DataLoadFail, {});
  writeSelectDomIdCookie(w, "v-pills-vorn");
  // The messages were written in another order and sent back reversed, yet they come back in table
  // order. The selectDomId cookie is not a message, so it is not read.
  auto messages = readMessageCookies(requestWithCookiesOf(w, /*reverse=*/true));
  std::vector<Message> want = {
      msg::InvalidAdminName,
      Message{"InvalidFilePath", "Invalid file path: /var/x y for Log", "danger"},
      Message{"dataLoadFail", "Could not load data: %!s(MISSING)", "warning"},
      msg::SessionCreationFailure,
  };
  EXPECT_EQ(messages, want);
}

TEST(CookiesTest, SameMessageTwiceKeepsTheFirstCookieSent) {
  http::Request r;
  r.Headers.emplace_back("Cookie", "InvalidFilePath=first; InvalidFilePath=second");
  // The first cookie sent under a message name wins.
  auto messages = readMessageCookies(r);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text, "first");
}

TEST(MessagesTest, TableRowsAndNames) {
  const auto& all = AllMessages();
  // The table has 41 rows, and their positions are fixed.
  ASSERT_EQ(all.size(), 41u);
  EXPECT_EQ(all.front(), msg::InvalidAdminName);
  EXPECT_EQ(all[20].Name, "InvalidFilePath");
  EXPECT_EQ(all[6], (Message{"sessionExpired", "User session expired", "warning"}));
  EXPECT_EQ(all[30], msg::PreviousLogFilesRemoved);
  EXPECT_EQ(all[33], msg::SelectionListChanged);
  EXPECT_EQ(all.back(), msg::OperatorSettingsSaved);
  for (const auto& m : all) {
    // Every message name must also be a valid cookie name.
    EXPECT_FALSE(CookieString(named(m.Name, "x")).empty()) << m.Name;
    EXPECT_TRUE(m.Type == "danger" || m.Type == "warning" || m.Type == "info") << m.Name;
  }
}

}  // namespace
}  // namespace vl
