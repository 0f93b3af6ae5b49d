// Escaping, encoding and query parsing of the project pages, and the names
// the download directory serves: tables of cases, the decoder checked
// against the encoder over every byte.
#include <gtest/gtest.h>

#include <string>

#include "server/download_dir.h"
#include "server/web_query.h"
#include "server/web_text.h"

namespace tvxserver {
namespace {

// The ampersands that escaping itself introduces must not be escaped again: "<" becomes "&lt;",
// not "&amp;lt;". Text without markup comes back unchanged.
TEST(WebText, EscapesEveryMarkupCharacter) {
  EXPECT_EQ(HtmlEscaped("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscaped("plain_name 42"), "plain_name 42");
}

TEST(WebText, EveryByteSurvivesEncodingAndDecoding) {
  std::string all;
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256, and the
  // loop would not end. The first byte is NUL, so the string must be handled by its length.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = QueryEncoded(all);
  // Only unreserved characters and escapes are left: nothing a link or an
  // attribute could misread.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos);
  std::string decoded;
  // The limit is the decoded size, 256, although the encoded text is longer. A plus sign left bare
  // by the encoder would come back as a blank and fail the comparison below.
  ASSERT_TRUE(QueryDecoded(encoded, all.size(), &decoded));
  EXPECT_EQ(decoded, all);
}

// A percent sign must be followed by two hex digits; otherwise the whole value is refused instead
// of the sign being passed through as text.
TEST(WebText, DecodesAsClientsAndBrowsersEncode) {
  struct Case {
    const char* raw;
    bool ok;
    const char* decoded;
  } cases[] = {
      {"Anonymous", true, "Anonymous"},
      {"a%3Cb%26c%22d%27e", true, "a<b&c\"d'e"},
      {"two+words", true, "two words"},   // a form's blank
      {"two%20words", true, "two words"},
      {"%2b", true, "+"},                 // lower-case digits too
      {"100%", false, ""},                // a "%" without its digits
      {"%4", false, ""},
      {"%zz", false, ""},
      {"%%41", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out;
    EXPECT_EQ(QueryDecoded(c.raw, 64, &out), c.ok);
    // After a refusal nothing is expected of the output, so only successful rows compare it.
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    }
  }
  std::string out;
  // The limit is inclusive: 64 bytes pass and 65 do not.
  EXPECT_TRUE(QueryDecoded(std::string(64, 'a'), 64, &out));
  EXPECT_FALSE(QueryDecoded(std::string(65, 'a'), 64, &out));
  // The limit counts decoded bytes: 65 escapes are 65 bytes.
  std::string escapes;
  // Three raw characters for each decoded byte: 195 characters in all, but the decoder has to
  // count 65.
  for (int i = 0; i < 65; ++i) escapes += "%41";
  EXPECT_FALSE(QueryDecoded(escapes, 64, &out));
}

// The two numbers are treated differently. A team number that cannot be read falls back to team 0,
// but a page number must be a plain number in range, so "0", "-1", "2x" and 100000001 are refused.
// Without a page parameter the page number is 1. A user page needs a name and a team page needs a
// team number.
TEST(WebQuery, ParsesTheLinksTheStatusPageWrites) {
  struct Case {
    const char* target;
    QueryOutcome outcome;
    WebPage page;
    const char* user;
    uint32_t team;
    uint64_t page_number;
  } cases[] = {
      {"/cgi-bin/main.py?qtype=userpage&username=Anonymous&teamnum=0", QueryOutcome::kOk,
       WebPage::kUserPage, "Anonymous", 0, 1},
      {"/cgi-bin/main.py?qtype=userpage&username=a+%3C%26%22&teamnum=4294967295",
       QueryOutcome::kOk, WebPage::kUserPage, "a <&\"", 4294967295u, 1},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=17", QueryOutcome::kOk, WebPage::kTeamPage, "", 17, 1},
      // A team that is not a number 0..4294967295 is counted as team 0.
      {"/cgi-bin/main.py?qtype=teampage&teamnum=4294967296", QueryOutcome::kOk, WebPage::kTeamPage, "", 0, 1},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=abc", QueryOutcome::kOk, WebPage::kTeamPage, "", 0, 1},
      {"/cgi-bin/main.py?qtype=userstats", QueryOutcome::kOk, WebPage::kUserStats, "", 0, 1},
      {"/cgi-bin/main.py?qtype=teamstats&page=3", QueryOutcome::kOk, WebPage::kTeamStats, "", 0, 3},
      // The first of a key counts; keys of others are left alone.
      {"/cgi-bin/main.py?utm=x&qtype=userstats&qtype=teamstats&page=2&page=9", QueryOutcome::kOk,
       WebPage::kUserStats, "", 0, 2},
      {"/stats.html", QueryOutcome::kOk, WebPage::kStats, "", 0, 1},
      {"/download.html?x=1", QueryOutcome::kOk, WebPage::kDownloads, "", 0, 1},
      {"/", QueryOutcome::kOk, WebPage::kIndex, "", 0, 1},
      {"/cgi-bin/main.py", QueryOutcome::kUnknownType, WebPage::kIndex, "", 0, 1},
      {"/cgi-bin/main.py?qtype=admin", QueryOutcome::kUnknownType, WebPage::kIndex, "", 0, 1},
      {"/cgi-bin/main.py?qtype=user%", QueryOutcome::kBadQuery, WebPage::kIndex, "", 0, 1},
      {"/cgi-bin/main.py?qtype=userpage&username=%G0", QueryOutcome::kBadQuery, WebPage::kIndex, "", 0, 1},
      {"/cgi-bin/main.py?qtype=userpage&teamnum=1", QueryOutcome::kBadQuery, WebPage::kUserPage, "", 1, 1},
      {"/cgi-bin/main.py?qtype=teampage", QueryOutcome::kBadQuery, WebPage::kTeamPage, "", 0, 1},
      {"/cgi-bin/main.py?qtype=userstats&page=0", QueryOutcome::kBadQuery, WebPage::kUserStats, "", 0, 1},
      {"/cgi-bin/main.py?qtype=userstats&page=-1", QueryOutcome::kBadQuery, WebPage::kUserStats, "", 0, 1},
      {"/cgi-bin/main.py?qtype=userstats&page=100000001", QueryOutcome::kBadQuery, WebPage::kUserStats, "", 0, 1},
      {"/cgi-bin/main.py?qtype=userstats&page=2x", QueryOutcome::kBadQuery, WebPage::kUserStats, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The path check gets the whole target, query included, and must accept even those whose query
    // is refused afterwards.
    ASSERT_TRUE(IsPagePath(c.target));
    // A fresh query for each row, so that values parsed from an earlier target cannot make a later
    // row pass.
    WebQuery q;
    std::string why;
    ASSERT_EQ(ParseWebTarget(c.target, &q, &why), c.outcome) << why;
    if (c.outcome != QueryOutcome::kOk) {
      // Each refusal must give a reason. The row's remaining columns are not compared, since a
      // refused query has no result to rely on.
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(q.page, c.page);
    EXPECT_EQ(q.user_name, c.user);
    EXPECT_EQ(q.team, c.team);
    EXPECT_EQ(q.page_number, c.page_number);
  }
}

// The limits have to fit together: the longest stored name takes three characters per byte when
// fully escaped, and the link to that user must still be accepted.
TEST(WebQuery, RefusesOverlongTargetsAndValues) {
  WebQuery q;
  std::string why;
  const std::string base = "/cgi-bin/main.py?qtype=userpage&username=";
  // The longest name the store keeps, every byte escaped, is taken.
  std::string longest;
  for (size_t i = 0; i < kMaxStoredName; ++i) longest += "%41";
  EXPECT_EQ(ParseWebTarget(base + longest, &q, &why), QueryOutcome::kOk);
  EXPECT_EQ(q.user_name, std::string(kMaxStoredName, 'A'));
  // The value alone is as long as a whole target may be, so with the path in front the target is
  // certainly over the limit.
  EXPECT_EQ(ParseWebTarget(base + std::string(kMaxPageTarget, 'a'), &q, &why), QueryOutcome::kBadQuery);
  // One byte more than a decoded value may have.
  EXPECT_EQ(ParseWebTarget(base + std::string(kMaxDecodedValue + 1, 'a'), &q, &why),
            QueryOutcome::kBadQuery);
}

// Fixed paths must match exactly, apart from a query: a longer path, a doubled slash or a longer
// script name is not a page. Below the download path a package name is required, so the bare
// directory is not a page either.
TEST(WebQuery, OnlyThePagesPathsArePages) {
  for (const char* path : {"/", "/stats.html", "/download.html", "/cgi-bin/main.py?qtype=userstats",
                           "/download/tvx5_5.04-1_amd64.deb"}) {
    EXPECT_TRUE(IsPagePath(path)) << path;
  }
  for (const char* path : {"/status", "/stats.html/x", "/cgi-bin/main.pyc", "/download/", "/index.html",
                           "//stats.html", "/cores/Core_78.tvx"}) {
    EXPECT_FALSE(IsPagePath(path)) << path;
  }
}

// A name has three non-empty parts joined by underscores, then ".deb" as its very end. The check
// looks at the text only, so no file needs to exist.
TEST(DownloadNames, OnlyDebianPackageNamesAreServed) {
  for (const char* name : {"tvx5_5.04-1_amd64.deb", "tvx5_5.04~beta+dfsg-1_i386.deb",
                           "tvx-server_1.0_all.deb", "lib0.x_2_arm64.deb"}) {
    EXPECT_TRUE(IsPackageFileName(name)) << name;
  }
  // The refused names include missing or empty parts, a leading dot or capital, a blank, a percent
  // sign, a suffix after ".deb", and a slash in any position. Refusing slashes keeps an accepted
  // name from pointing into another directory.
  for (const char* name : {"", ".deb", "tvx5.deb", "tvx5_1.deb", "../tvx5_1_amd64.deb",
                           "tvx5_1_amd64.deb/x", ".tvx5_1_amd64.deb", "Tvx5_1_amd64.deb",
                           "tvx5_1_amd64.deb.sig", "tvx5_1 2_amd64.deb", "tvx5_1_amd64%2F.deb",
                           "tvx5__amd64.deb", "tvx5_1_.deb", "_1_amd64.deb", "tvx5_1_am/d64.deb"}) {
    EXPECT_FALSE(IsPackageFileName(name)) << name;
  }
}

}  // namespace
}  // namespace tvxserver
