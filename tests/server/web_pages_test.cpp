// The web role's pages through the real server on real sockets: the
// download page and its packages (digests checked with OpenSSL), HEAD,
// queries refused cleanly, and the pages of a store that results filled.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "filled_pages.h"
#include "server_fixture.h"
#include "support/file_bytes.h"

namespace tvxtest {
namespace {

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Room for two hex digits and the terminating NUL. The digest bytes are unsigned, so each prints
  // as exactly two digits, and the 32 bytes of a SHA-256 give 64 characters.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Sends the request by hand and returns the reply as it came. A body sent after the head would
// therefore be part of the string, and comparing it with a GET's head would fail.
std::string HeadOf(uint16_t port, const std::string& target) {
  return RawExchange(port, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The package directory is filled with two servable files and several near misses, each of which
// fails for a different reason. The test then checks the listing, the download and the refusals
// against that one set of files.
TEST_F(ServerTest, DownloadPageListsThePackagesAndServesThemByName) {
  const std::string downloads = dir_ / "downloads";
  std::filesystem::create_directories(downloads);
  std::string package(70000, '\0');
  // The pattern shifts as it goes, so a block sent twice or from the wrong offset shows. Byte 0 is
  // 0, while byte 256 is 256 * 7 + 1 = 1793, which is 1 modulo 256. The size, 70000, does not fit
  // in 16 bits, and the data holds NUL bytes, so neither a short length nor C-string handling
  // would pass.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + i / 251);
  WriteBytes(downloads + "/tvx5_5.04-1_amd64.deb", package);
  WriteBytes(downloads + "/tvx5_5.04-1_i386.deb", "small");
  // Neither of these is a package: never listed, never served.
  WriteBytes(downloads + "/notes.txt", "private");
  WriteBytes(downloads + "/.tvx5_5.04-1_amd64.deb", "hidden");
  // A directory with a well-formed package name: the name alone must not be enough to get it
  // listed or served.
  std::filesystem::create_directories(downloads + "/tvx5_9_all.deb");
  // The name is a well-formed package name, so when the paths with ".." are refused below, it is
  // not for the name of the file they lead to.
  WriteBytes(dir_ / "outside_1_all.deb", "outside");
  StartServer({"--role", "web", "--download-dir", downloads});

  const Response page = Get(port(), "/download.html");
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.head.find("Cache-Control: max-age=60\r\n"), std::string::npos);
  const std::string rows =
      "<tr><td><a href=\"/download/tvx5_5.04-1_amd64.deb\">tvx5_5.04-1_amd64.deb</a></td>"
      "<td class=\"n\">70000</td><td><code class=\"hash\">" + Sha256Hex(package) +
      "</code></td></tr>\n"
      "<tr><td><a href=\"/download/tvx5_5.04-1_i386.deb\">tvx5_5.04-1_i386.deb</a></td>"
      "<td class=\"n\">5</td><td><code class=\"hash\">" + Sha256Hex("small") + "</code></td></tr>\n";
  // The rows are matched together with both tbody tags, so one extra row, a different order or a
  // wrong digest fails. The amd64 package has to come before the i386 one.
  EXPECT_NE(page.body.find("<tbody>\n" + rows + "</tbody>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("sudo apt install ./tvx5_*.deb"), std::string::npos);
  EXPECT_NE(page.body.find("tvx5-setup"), std::string::npos);

  const Response file = Get(port(), "/download/tvx5_5.04-1_amd64.deb");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, package);
  EXPECT_NE(file.head.find("Content-Type: application/vnd.debian.binary-package\r\n"), std::string::npos);

  // The targets are a wrong extension, a hidden file, a climb out of the directory both plain and
  // percent-encoded, a directory, and a well-formed name for which no file exists. All must look
  // alike from outside: a plain 404.
  for (const char* bad : {"/download/notes.txt", "/download/.tvx5_5.04-1_amd64.deb",
                          "/download/../outside_1_all.deb", "/download/%2E%2E/outside_1_all.deb",
                          "/download/tvx5_9_all.deb", "/download/tvx5_5.04-1_arm64.deb"}) {
    SCOPED_TRACE(bad);
    const Response r = Get(port(), bad);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("private"), std::string::npos);
    // Besides the file's content, this rules out an error page that repeats the requested path,
    // since two of the targets contain the word "outside".
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }

  // HEAD: the GET's head, its length included, and no body.
  const std::string head = HeadOf(port(), "/download.html");
  // The whole reply is compared, so every header must equal the GET's, and a single byte of body
  // would fail the test.
  EXPECT_EQ(head, page.head) << head;
  EXPECT_EQ(HeadOf(port(), "/download/tvx5_5.04-1_amd64.deb"), file.head);
}

// Each malformed query to the statistics script must get a 400 whose page tells the visitor what
// was wrong. A different script name is a 404 instead.
TEST_F(ServerTest, QueriesThatAreNotOursAreRefusedCleanly) {
  StartServer({"--role", "web"});
  struct Case {
    std::string target;
    int status;
    const char* shows;  // in the body
  } cases[] = {
      {"/cgi-bin/main.py?qtype=nosuch", 400, "There is no statistics page of that type."},
      {"/cgi-bin/main.py", 400, "does not say which statistics page"},
      {"/cgi-bin/main.py?qtype=userpage&username=%E", 400, "not well formed"},
      {"/cgi-bin/main.py?qtype=userpage&username=%", 400, "not well formed"},
      {"/cgi-bin/main.py?qtype=userstats&page=x", 400, "page number"},
      {"/cgi-bin/main.py?qtype=userpage&username=" + std::string(2000, 'a'), 400, "longer than any page"},
      {"/cgi-bin/main.py?qtype=teampage", 400, "teamnum=N"},
      {"/cgi-bin/other.py?qtype=userstats", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = Get(port(), c.target);
    EXPECT_EQ(r.status, c.status) << r.head;
    // An empty text is found at position 0 of any body, so the 404 row checks the status only.
    EXPECT_NE(r.body.find(c.shows), std::string::npos) << r.body;
  }
  // A head beyond the server's limit is refused before any page is made,
  // and the server goes on serving.
  const Response huge = Get(port(), "/cgi-bin/main.py?qtype=userstats&x=" + std::string(20000, 'a'));
  // The status differs from the 400 given for the name of 2000 characters above: that target is
  // still read and answered with a page, while this one is turned away for its size.
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(Get(port(), "/").status, 200);
}

}  // namespace
}  // namespace tvxtest

namespace tvxtest {
namespace {

// The text of the element with this id, in a page of ours.
std::string Figure(const std::string& html, const std::string& id) {
  // The id must be the last attribute of its tag, because the closing bracket is part of what is
  // searched for.
  const std::string open = "id=\"" + id + "\">";
  const size_t at = html.find(open);
  // A missing element yields a text such as "(no rank)", which equals no expected figure and names
  // the absent id in the failure message.
  if (at == std::string::npos) return "(no " + id + ")";
  const size_t start = at + open.size();
  // The text ends at the next tag and is returned as written in the page, with its entities still
  // escaped.
  return html.substr(start, html.find('<', start) - start);
}

// Collects the link targets in page order, in the form a browser would request them. Only the
// ampersand entity is turned back; other entities would stay as they are.
std::vector<std::string> Hrefs(const std::string& html) {
  std::vector<std::string> links;
  for (size_t at = html.find("href=\""); at != std::string::npos; at = html.find("href=\"", at + 1)) {
    const size_t start = at + 6;
    std::string link = html.substr(start, html.find('"', start) - start);
    // The search resumes after the restored ampersand, so only one level of escaping is undone:
    // "&amp;amp;" becomes "&amp;", and a doubly escaped link would still show as wrong.
    for (size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;", amp + 1)) {
      link.replace(amp, 5, "&");
    }
    links.push_back(link);
  }
  return links;
}

// Reads the first cell of each row that opens with a numeric cell. A page without such rows gives
// an empty list, which is what the tests expect of pages past the end and of 404 pages.
std::vector<std::string> RankColumn(const std::string& html) {
  std::vector<std::string> ranks;
  const std::string cell = "<tr><td class=\"n\">";
  for (size_t at = html.find(cell); at != std::string::npos; at = html.find(cell, at + 1)) {
    const size_t start = at + cell.size();
    ranks.push_back(html.substr(start, html.find('<', start) - start));
  }
  return ranks;
}

// Both ends are included: Ranks(101, 114) has 14 entries.
std::vector<std::string> Ranks(int first, int last) {
  std::vector<std::string> ranks;
  for (int r = first; r <= last; ++r) ranks.push_back(std::to_string(r));
  return ranks;
}

// The expected figures add up across the pages. Team 9 has 110 valid results, team 7 has 7 and
// team 1 has 5, which makes the 122 of the totals page; their 110, 2 and 2 members make its 114
// users. A change to the planted results must be carried through all of these rows. Alice and
// umpire have equal credit and still take separate ranks, 3 and 4.
TEST_P(FilledPagesOn, EachPageShowsTheFiguresOfTheResults) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> figures;  // id, text
  } cases[] = {
      {"/cgi-bin/main.py?qtype=userpage&username=alice&teamnum=7",
       {{"name", "alice"}, {"rank", "3"}, {"credit", std::to_string(2 * kCreditEach)}, {"valid", "2"},
        {"invalid", "0"}, {"pending", "0"}, {"last-valid", "2027-01-01 00:00 UTC"}}},
      {"/cgi-bin/main.py?qtype=userpage&username=referee&teamnum=1",
       {{"rank", "2"}, {"credit", std::to_string(3 * kCreditEach)}, {"valid", "3"}}},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=7",
       {{"rank", "2"}, {"credit", std::to_string(7 * kCreditEach)}, {"valid", "7"}, {"members", "2"}}},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=1",
       {{"rank", "3"}, {"credit", std::to_string(5 * kCreditEach)}, {"valid", "5"}, {"members", "2"}}},
      {"/cgi-bin/main.py?qtype=userpage&username=umpire&teamnum=1",
       {{"rank", "4"}, {"credit", std::to_string(2 * kCreditEach)}, {"valid", "2"}}},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=9",
       {{"rank", "1"}, {"credit", std::to_string(110 * kCreditEach)}, {"valid", "110"},
        {"members", "110"}}},
      {"/stats.html",
       {{"users", "114"}, {"teams", "3"}, {"credit", std::to_string(122 * kCreditEach)},
        {"results-valid", "122"}, {"results-invalid", "2"}, {"results-pending", "1"},
        {"workunits-valid", "120"}, {"workunits-open", "1"}, {"workunits-inconclusive", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = Get(port(), c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& [id, text] : c.figures) EXPECT_EQ(Figure(r.body, id), text) << id;
  }
  const Response teams = Get(port(), "/cgi-bin/main.py?qtype=teamstats");
  ASSERT_EQ(teams.status, 200);
  EXPECT_EQ(RankColumn(teams.body), Ranks(1, 3));
  // The team number is searched together with the closing link tag, so a digit among the credits
  // is not mistaken for a team. The order is by credit, which here is not the order of the team
  // numbers.
  const size_t nine = teams.body.find(">9</a>"), seven = teams.body.find(">7</a>"),
               one = teams.body.find(">1</a>");
  EXPECT_TRUE(nine < seven && seven < one) << teams.body;
}

// The user's name is markup, with quotes, an ampersand and a plus sign. It has to be escaped one
// way as page text and another way inside the link, and the link must lead back to the same user.
TEST_P(FilledPagesOn, AnOddNameShowsEscapedAndItsLinkWorks) {
  const Response ranking = Get(port(), "/cgi-bin/main.py?qtype=userstats");
  ASSERT_EQ(ranking.status, 200);
  EXPECT_EQ(ranking.body.find("<b>Tom"), std::string::npos);
  EXPECT_NE(ranking.body.find(">&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;x&#39; +</a>"),
            std::string::npos);
  // Stays empty if no link carries the encoded name, and then the comparison below fails.
  std::string link;
  for (const std::string& href : Hrefs(ranking.body)) {
    if (href.find("username=%3Cb%3E") != std::string::npos) link = href;
  }
  // As the client's status page encodes the name.
  EXPECT_EQ(link, "/cgi-bin/main.py?qtype=userpage&username="
                  "%3Cb%3ETom%20%26%20%22Jerry%22%3C%2Fb%3E%20%27x%27%20%2B&teamnum=7");
  const Response page = Get(port(), link);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Figure(page.body, "name"), "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;x&#39; +");
  EXPECT_EQ(Figure(page.body, "rank"), "1");
  // Credit follows the five valid results alone; the two invalid ones and the pending one add
  // nothing.
  EXPECT_EQ(Figure(page.body, "credit"), std::to_string(5 * kCreditEach));
  EXPECT_EQ(Figure(page.body, "valid"), "5");
  EXPECT_EQ(Figure(page.body, "invalid"), "2");
  EXPECT_EQ(Figure(page.body, "pending"), "1");
  // Each link of the personal page answers, the team's among them.
  for (const std::string& href : Hrefs(page.body)) {
    SCOPED_TRACE(href);
    EXPECT_EQ(Get(port(), href).status, 200);
  }
}

// A ranking page holds 50 rows, so 114 users fill pages of 50, 50 and 14. A page past the end is
// still a 200 with no rows, whereas an unknown user or team is a 404. Names are matched by case:
// "Alice" is not "alice".
TEST_P(FilledPagesOn, RankingsArePagedAndUnknownNamesGetAFriendly404) {
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> ranks;
    bool next;
  } cases[] = {
      {"/cgi-bin/main.py?qtype=userstats", 200, Ranks(1, 50), true},
      {"/cgi-bin/main.py?qtype=userstats&page=2", 200, Ranks(51, 100), true},
      {"/cgi-bin/main.py?qtype=userstats&page=3", 200, Ranks(101, 114), false},
      {"/cgi-bin/main.py?qtype=userstats&page=4", 200, {}, false},
      // A team's members carry their place in the team: team 9's 110 end on page 3.
      {"/cgi-bin/main.py?qtype=teampage&teamnum=9&page=3", 200, Ranks(101, 110), false},
      {"/cgi-bin/main.py?qtype=userpage&username=bob&teamnum=7", 404, {}, false},
      {"/cgi-bin/main.py?qtype=userpage&username=Alice&teamnum=7", 404, {}, false},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=8", 404, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = Get(port(), c.target);
    EXPECT_EQ(r.status, c.status);
    // Checked for the 404 rows too: a refusal is also a proper HTML page.
    EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(RankColumn(r.body), c.ranks);
    EXPECT_EQ(r.body.find("rel=\"next\"") != std::string::npos, c.next);
  }
  // Page 2's own links lead to pages 1 and 3.
  const std::vector<std::string> links = Hrefs(Get(port(), "/cgi-bin/main.py?qtype=userstats&page=2").body);
  // The link to the first page carries no page parameter, so page 1 has the same address as the
  // plain ranking.
  EXPECT_NE(std::find(links.begin(), links.end(), "/cgi-bin/main.py?qtype=userstats"), links.end());
  EXPECT_NE(std::find(links.begin(), links.end(), "/cgi-bin/main.py?qtype=userstats&page=3"), links.end());
}

// Every test of the fixture runs once per store, with the same expected figures for both.
INSTANTIATE_TEST_SUITE_P(Stores, FilledPagesOn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The returned text becomes the last part of the test's name, so a
                           // failure shows which store it came from.
                           return info.param ? "postgresql" : "sqlite";
                         });

}  // namespace
}  // namespace tvxtest
