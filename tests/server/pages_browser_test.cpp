// The project pages opened in a real browser (headless Chromium): the DOM
// it builds holds the expected figures and the odd name as text, the links
// of the pages lead to pages (followed with the browser again), and a
// screenshot of each page is kept in the build directory
// (artifacts/pages/*.png) for a person to look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filled_pages.h"
#include "support/chromium.h"
#include "support/file_bytes.h"

namespace tvxtest {
namespace {

std::string ElementText(const std::string& dom, const std::string& id) {
  const std::string open = "id=\"" + id + "\">";
  const size_t at = dom.find(open);
  if (at == std::string::npos) return "(no " + id + ")";
  const size_t start = at + open.size();
  return dom.substr(start, dom.find('<', start) - start);
}

std::string Title(const std::string& dom) {
  const size_t at = dom.find("<title>");
  if (at == std::string::npos) return "";
  return dom.substr(at + 7, dom.find("</title>", at) - at - 7);
}

std::vector<std::string> Hrefs(const std::string& dom) {
  std::vector<std::string> links;
  for (size_t at = dom.find("href=\""); at != std::string::npos; at = dom.find("href=\"", at + 1)) {
    const size_t start = at + 6;
    std::string link = dom.substr(start, dom.find('"', start) - start);
    for (size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;", amp + 1)) {
      link.replace(amp, 5, "&");
    }
    links.push_back(link);
  }
  return links;
}

class PagesBrowserTest : public FilledPagesTest {
 protected:
  std::vector<std::string> WebOptions() override {
    std::filesystem::create_directories(dir_ / "downloads");
    WriteBytes(dir_ / "downloads/tvx5_5.04-1_amd64.deb", std::string(4096, 'p'));
    WriteBytes(dir_ / "description.txt",
               "Tarvex simulates small boxes of Lennard-Jones particles.\n\n"
               "Each unit is computed twice & compared <exactly>.\n");
    return {"--download-dir", dir_ / "downloads", "--project-description", dir_ / "description.txt"};
  }
};

TEST_F(PagesBrowserTest, PagesHoldTheFiguresAndLinkToEachOther) {
  const std::string program = Chromium::Find();
  if (program.empty()) {
    const char* required = std::getenv("TVX_REQUIRE_POSTGRES");
    if (required != nullptr && std::string(required) == "1") {
      FAIL() << "chromium is not on PATH (scripts/deps.sh test installs it)";
    }
    GTEST_SKIP() << "chromium is not on PATH: install Debian's chromium (scripts/deps.sh test) to "
                    "open the pages in a real browser";
  }
  Chromium browser(program);
  const std::string base = "http://127.0.0.1:" + std::to_string(port());
  const std::string shots = std::string(TVX_BUILD_DIR) + "/artifacts/pages";
  std::filesystem::create_directories(shots);

  const std::string odd_text = "&lt;b&gt;Tom &amp; \"Jerry\"&lt;/b&gt; 'x' +";
  struct PageCase {
    const char* shot;  // the screenshot's name
    std::string target;
    std::string title;
    std::vector<std::pair<std::string, std::string>> figures;  // id, text
  } pages[] = {
      {"index", "/", "Tarvex - Tarvex", {}},
      {"stats", "/stats.html", "Project statistics - Tarvex",
       {{"users", "114"}, {"teams", "3"}, {"credit", std::to_string(122 * kCreditEach)},
        {"results-valid", "122"}, {"results-invalid", "2"}, {"workunits-open", "1"}}},
      {"download", "/download.html", "Download the client - Tarvex", {}},
      {"userpage", "/cgi-bin/main.py?qtype=userpage&username=%3Cb%3ETom%20%26%20%22Jerry%22%3C%2Fb%3E%20%27x%27%20%2B&teamnum=7",
       odd_text + " - Tarvex",
       {{"name", odd_text}, {"rank", "1"}, {"credit", std::to_string(5 * kCreditEach)},
        {"valid", "5"}, {"invalid", "2"}, {"pending", "1"}, {"last-valid", "2027-01-01 00:00 UTC"}}},
      {"teampage", "/cgi-bin/main.py?qtype=teampage&teamnum=7", "Team 7 - Tarvex",
       {{"rank", "2"}, {"credit", std::to_string(7 * kCreditEach)}, {"members", "2"}}},
      {"userstats", "/cgi-bin/main.py?qtype=userstats&page=2", "Users by credit - Tarvex", {}},
      {"teamstats", "/cgi-bin/main.py?qtype=teamstats", "Teams by credit - Tarvex", {}},
      {"unknown-user", "/cgi-bin/main.py?qtype=userpage&username=nobody&teamnum=0",
       "No such user yet - Tarvex", {{"name", "nobody"}}},
  };
  std::set<std::string> links;
  for (const PageCase& page : pages) {
    SCOPED_TRACE(page.target);
    std::string dom, error;
    ASSERT_TRUE(browser.DumpDom(base + page.target, &dom, &error)) << error;
    EXPECT_EQ(Title(dom), page.title);
    for (const auto& [id, text] : page.figures) EXPECT_EQ(ElementText(dom, id), text) << id;
    // The odd name is text in the browser's DOM, never an element.
    EXPECT_EQ(dom.find("<b>Tom"), std::string::npos);
    const std::string png = shots + "/" + page.shot + ".png";
    EXPECT_TRUE(browser.Screenshot(base + page.target, png, 412, 915, &error)) << error;
    for (const std::string& link : Hrefs(dom)) {
      if (std::string(page.shot) != "userstats" || link.find("page=") != std::string::npos) {
        links.insert(link);
      }
    }
    if (std::string(page.shot) == "userstats") {
      EXPECT_NE(dom.find("<tr><td class=\"n\">51</td>"), std::string::npos);
      EXPECT_NE(dom.find("<tr><td class=\"n\">100</td>"), std::string::npos);
      EXPECT_EQ(dom.find("<tr><td class=\"n\">101</td>"), std::string::npos);
    }
    if (std::string(page.shot) == "download") {
      EXPECT_NE(dom.find(">tvx5_5.04-1_amd64.deb</a>"), std::string::npos);
    }
    if (std::string(page.shot) == "stats") {
      EXPECT_NE(dom.find("<p>Each unit is computed twice &amp; compared &lt;exactly&gt;.\n</p>"),
                std::string::npos);
    }
  }
  // The wide view of the statistics page, as on a desktop.
  std::string error;
  EXPECT_TRUE(browser.Screenshot(base + "/stats.html", shots + "/stats-wide.png", 1280, 900, &error))
      << error;

  // Every link of those pages leads to a page of ours: none to an error.
  // Links of one shape (a user's page, a team's) differ only in their
  // figures: three of each are followed, which keeps the browser runs few.
  EXPECT_GT(links.size(), 10u);
  std::map<std::string, int> shapes;
  for (const std::string& link : links) {
    const std::string shape = link.substr(0, std::min(link.find("&username="), link.find("&teamnum=")));
    if (++shapes[shape] > 3) continue;
    SCOPED_TRACE(link);
    ASSERT_EQ(link.rfind("/", 0), 0u) << "a link that leaves the site";
    if (link.rfind("/download/", 0) == 0) {
      // A package is a download, not a page.
      EXPECT_EQ(Get(port(), link).status, 200);
      continue;
    }
    std::string dom;
    ASSERT_TRUE(browser.DumpDom(base + link, &dom, &error)) << error;
    const std::string title = Title(dom);
    EXPECT_NE(dom.find("<h1>"), std::string::npos);
    for (const char* refusal : {"Not a page of ours", "No such", "unavailable", "has no validated"}) {
      EXPECT_EQ(dom.find(refusal), std::string::npos) << title;
    }
  }
}

}  // namespace
}  // namespace tvxtest
