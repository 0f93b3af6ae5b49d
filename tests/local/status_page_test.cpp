// The status page as a whole file: the settings' names as they stand, the
// links when names are missing, names that would otherwise add markup or
// change a link, the file replaced whole, and the failure message.
#include "local/status_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "local/log.h"
#include "local/options.h"
#include "local/settings.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/permission_bits.h"
#include "support/work_dir.h"

namespace {

using tvxtest::PermissionBits;
using tvxtest::ReadBytes;
using tvxtest::WriteBytes;

// The page with the four places that depend on the settings filled in.
std::string Page(const std::string& user, const std::string& team, const std::string& personal_query,
                 const std::string& team_query) {
  // Each address is used twice in the page, as the link target and as its visible text, so the
  // query must arrive already percent-encoded. The user and team go in as they are, so the caller
  // passes them already escaped for HTML. This keeps the expected escapes written out in the test
  // cases instead of being computed by code that could share a mistake with the page writer.
  const std::string personal = "http://stats.tarvex.example/cgi-bin/main.py" + personal_query;
  const std::string team_link = "http://stats.tarvex.example/cgi-bin/main.py" + team_query;
  return "<html>\n"
         "<head>\n"
         "<meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">\n"
         "<title>My Tarvex Page</title></head>\n"
         "<body bgcolor=\"#FFFFFF\" text=\"#663333\" link=\"#CC3300\" vlink=\"#CC3300\">\n"
         "<div align=\"center\">\n"
         "<font face=\"Book Antiqua\", \"Times\">\n"
         "<h1><b>My  Tarvex  Home</b></h1>\n"
         "</font>\n"
         "</div>\n"
         "<hr>\n"
         "<font size=\"+1\">\n"
         "<p><u>Your information</u><br>\n"
         "User name: " + user + "<br>\n"
         "Team number: " + team + "<br>\n"
         "<p><u>Current/latest unit</u><br>\n"
         "Unit name, download time, progress: <a href=unitinfo.txt>unitinfo.txt</a><br>\n"
         "<p><u>Statistics</u><br>\n"
         "Personal statistics: <a href=\"" + personal + "\">" + personal + "</a><br>\n"
         "Team statistics: <a href=\"" + team_link + "\">" + team_link + "</a><br>\n"
         "<p><u>Project links</u><br>\n"
         "Home page: <a href=\"http://www.tarvex.example/\"> http://www.tarvex.example</a><br>\n"
         "Statistics and project descriptions: <a href=\"http://www.tarvex.example/stats.html\">"
         "http://www.tarvex.example/stats.html</a><br>\n"
         "Downloads: <a href=\"http://www.tarvex.example/download.html\"> "
         "http://www.tarvex.example/download.html</a><br>\n"
         "<p>\n"
         "(If any of the above links appear broken, please visit our <a href=\"http://www.tarvex.example/\">"
         "home page</a> for current links or an upgraded client program.)<br>\n"
         "</font>\n"
         "</body>\n"
         "</html>\n";
}

// WriteStatusPage takes no arguments: the names come from g_config and the verbosity from
// g_options, so both are reset before each test. The log is echoed to standard output, where the
// tests capture it.
class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    v3ConfigFree(&g_config);
    g_log.stream = nullptr;
    g_log.console_echo = true;
  }
  void TearDown() override {
    v3ConfigFree(&g_config);
    g_log.console_echo = false;
  }

  tvxtest::WorkDir dir_;
};

TEST_F(StatusPageTest, WholePageForEachKindOfSettings) {
  struct Case {
    const char* name;
    const char* username;  // nullptr: key missing
    const char* team;
    std::string page;
  };
  // A missing key shows as "unknown", but the links differ. A user without a team still gets a
  // personal link, with teamnum=0, while the team link falls back to the general teamstats query.
  // A team without a user gets the general userstats query and keeps its own team link. In the
  // markup rows one name is encoded in two ways: "<" is &lt; in the text and %3C in a link, and
  // "/" stays as it is in the text but becomes %2F in a link.
  const Case cases[] = {
      {"defaults", "Anonymous", "0",
       Page("Anonymous", "0", "?qtype=userpage&username=Anonymous&teamnum=0", "?qtype=teampage&teamnum=0")},
      {"usual names", "John_Smith", "123456789012",
       Page("John_Smith", "123456789012", "?qtype=userpage&username=John_Smith&teamnum=123456789012",
            "?qtype=teampage&teamnum=123456789012")},
      {"neither key", nullptr, nullptr, Page("unknown", "unknown", "?qtype=userstats", "?qtype=teamstats")},
      {"user without team", "Ann", nullptr,
       Page("Ann", "unknown", "?qtype=userpage&username=Ann&teamnum=0", "?qtype=teamstats")},
      {"team without user", nullptr, "42", Page("unknown", "42", "?qtype=userstats", "?qtype=teampage&teamnum=42")},
      {"markup in the names", "<b>Tom & \"Jerry\"'s</b>", "7&x=<1>",
       Page("&lt;b&gt;Tom &amp; &quot;Jerry&quot;&#39;s&lt;/b&gt;", "7&amp;x=&lt;1&gt;",
            "?qtype=userpage&username=%3Cb%3ETom%20%26%20%22Jerry%22%27s%3C%2Fb%3E&teamnum=7%26x%3D%3C1%3E",
            "?qtype=teampage&teamnum=7%26x%3D%3C1%3E")},
      {"a link in the name", "x\"><a href=\"http://evil/", "0",
       Page("x&quot;&gt;&lt;a href=&quot;http://evil/", "0",
            "?qtype=userpage&username=x%22%3E%3Ca%20href%3D%22http%3A%2F%2Fevil%2F&teamnum=0",
            "?qtype=teampage&teamnum=0")},
  };
  for (const Case& c : cases) {
    // A null name in a row stands for a missing key, so the keys set by the row before have to go
    // first.
    v3ConfigFree(&g_config);
    if (c.username != nullptr) {
      ASSERT_EQ(v3ConfigSet(&g_config, "settings", "username", c.username), 0);
    }
    if (c.team != nullptr) {
      ASSERT_EQ(v3ConfigSet(&g_config, "settings", "team", c.team), 0);
    }
    testing::internal::CaptureStdout();
    WriteStatusPage();
    // A page written successfully logs nothing, so the output must be empty in every row.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(ReadBytes(kStatusPageFile), c.page) << c.name;
    // The page holds only names and links and is meant to be readable by everyone, unlike
    // client.cfg with its 0600.
    EXPECT_EQ(PermissionBits(kStatusPageFile), 0644u) << c.name;
  }
}

// A reader holding the old page (a browser, a backup) keeps it whole; the
// new page replaces it rather than being written over it.
TEST_F(StatusPageTest, ReplacesAnOldPageWhole) {
  // The old page is longer than the new one, so writing over it without truncating would leave a
  // tail of x's that the comparison catches.
  const std::string old_page(10000, 'x');
  WriteBytes(kStatusPageFile, old_page);
  // A hard link gives the same file a second name. Writing into the file in place would change
  // old.html as well; putting a new file under the page's name leaves old.html with the old bytes.
  ASSERT_EQ(link(kStatusPageFile, "old.html"), 0);
  ASSERT_EQ(v3ConfigSet(&g_config, "settings", "username", "Anonymous"), 0);
  ASSERT_EQ(v3ConfigSet(&g_config, "settings", "team", "0"), 0);
  WriteStatusPage();
  EXPECT_EQ(ReadBytes(kStatusPageFile),
            Page("Anonymous", "0", "?qtype=userpage&username=Anonymous&teamnum=0", "?qtype=teampage&teamnum=0"));
  EXPECT_EQ(ReadBytes("old.html"), old_page);
  // Nothing else, such as a temporary file, is left beside them.
  std::set<std::string> names;
  // The listing covers the whole current directory, so the comparison relies on the test starting
  // in an empty one.
  for (const auto& entry : std::filesystem::directory_iterator(".")) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"MyTarvex.html", "old.html"}));
}

TEST_F(StatusPageTest, ReportsAPageThatCannotBeWritten) {
  // A directory under the page's name makes the write fail even for root, whom permission bits
  // would not stop.
  ASSERT_EQ(mkdir(kStatusPageFile, 0755), 0);
  struct Case {
    uint32_t verbosity;
    const char* logged;
  };
  // The failure is reported at verbosity 3 and passes silently at 2, so these two values mark the
  // threshold. WriteStatusPage returns nothing that is checked here; the log line is the only sign
  // of failure the test looks at.
  for (const Case& c : {Case{3, "[T] Could not write MyTarvex.html.\n"}, Case{2, ""}}) {
    g_options.verbosity = c.verbosity;
    testing::internal::CaptureStdout();
    WriteStatusPage();
    EXPECT_EQ(tvxtest::WithoutStamps(testing::internal::GetCapturedStdout()), c.logged) << c.verbosity;
  }
}

}  // namespace
