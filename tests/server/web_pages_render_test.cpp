// The project pages as they are made from the store's figures, with the
// figures given by a small table in the test: names that need escaping,
// links followed back into the pages, the paging of the rankings, the
// friendly refusals and a store that cannot answer. The pages on real
// sockets, from a real store, are tested in web_pages_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "server/server_context.h"
#include "server/web_pages.h"
#include "server/web_query.h"

namespace tvxserver {
namespace {

// Users ranked by credit (most first, ties by name), as the store ranks them.
class TableFigures : public PageFigures {
 public:
  // Sorts once and writes each user's place back as a rank from 1, so the lookups and lists below
  // can copy rows without ranking again. The name breaks ties, which keeps the order the same from
  // run to run.
  explicit TableFigures(std::vector<UserStats> users) : users_(std::move(users)) {
    std::sort(users_.begin(), users_.end(), [](const UserStats& a, const UserStats& b) {
      return a.credit != b.credit ? a.credit > b.credit : a.name < b.name;
    });
    for (size_t i = 0; i < users_.size(); ++i) users_[i].rank = i + 1;
  }
  // Set by a test to make every read report failure: the two lookups and Totals test it
  // themselves, and the three lists reach it through Slice.
  bool fail = false;

  // Leaves the caller's stats untouched unless the name is found. The match is exact and
  // case-sensitive, so a name decoded wrongly from a link ends as kMissing.
  ReadOutcome FindUserStats(const std::string& name, UserStats* stats) override {
    if (fail) return ReadOutcome::kFailed;
    for (const UserStats& u : users_) {
      if (u.name == name) {
        *stats = u;
        return ReadOutcome::kFound;
      }
    }
    return ReadOutcome::kMissing;
  }
  // A team exists here only through its users: with alice in team 3 as the sole row, a lookup of
  // team 4 is kMissing.
  ReadOutcome FindTeamStats(uint32_t team, TeamStats* stats) override {
    if (fail) return ReadOutcome::kFailed;
    std::vector<TeamStats> teams = Teams();
    for (const TeamStats& t : teams) {
      if (t.team == team) {
        *stats = t;
        return ReadOutcome::kFound;
      }
    }
    return ReadOutcome::kMissing;
  }
  bool TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) override {
    return Slice(users_, offset, limit, users);
  }
  bool TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) override {
    return Slice(Teams(), offset, limit, teams);
  }
  bool TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                   std::vector<UserStats>* users) override {
    // A member's rank is its place in the team, as the stores give it.
    std::vector<UserStats> members;
    // users_ is already in ranking order, so filtering it keeps the members in that order and no
    // second sort is needed.
    for (const UserStats& u : users_) {
      if (u.team == team) members.push_back(u);
    }
    // Renumbers the copies only; the rows in users_ keep their overall rank. A user ranked 4
    // overall but second in the team gets 2 here.
    for (size_t i = 0; i < members.size(); ++i) members[i].rank = i + 1;
    return Slice(members, offset, limit, users);
  }
  ReadOutcome Totals(ProjectTotals* totals) override {
    if (fail) return ReadOutcome::kFailed;
    *totals = ProjectTotals();
    totals->users = users_.size();
    totals->teams = Teams().size();
    for (const UserStats& u : users_) {
      totals->credit += u.credit;
      totals->results_valid += u.valid;
    }
    return ReadOutcome::kFound;
  }

 private:
  // Shared by the three lists. An offset at or past the end is a success with no rows, not a
  // failure, which is what lets a page beyond the last one be answered normally. Offset 100 with
  // limit 50 over 120 rows gives the last 20.
  template <typename T>
  bool Slice(const std::vector<T>& all, uint64_t offset, uint32_t limit, std::vector<T>* out) {
    // Cleared before the failure check, so rows from an earlier call never remain in the list,
    // even when the read fails.
    out->clear();
    if (fail) return false;
    for (uint64_t i = offset; i < all.size() && out->size() < limit; ++i) out->push_back(all[i]);
    return true;
  }
  // Built afresh from users_ on each call, so team sums cannot drift from the users' figures.
  // Ranks are given last, after the sort by credit with the lower team number first on a tie.
  std::vector<TeamStats> Teams() const {
    std::vector<TeamStats> teams;
    for (const UserStats& u : users_) {
      auto it = std::find_if(teams.begin(), teams.end(), [&](const TeamStats& t) { return t.team == u.team; });
      // insert may move the vector's storage, so the iterator it returns replaces the old one
      // before the sums below are added through it.
      if (it == teams.end()) it = teams.insert(teams.end(), TeamStats{u.team, 0, 0, 0, 0});
      it->credit += u.credit;
      it->valid += u.valid;
      it->members += 1;
    }
    std::sort(teams.begin(), teams.end(), [](const TeamStats& a, const TeamStats& b) {
      return a.credit != b.credit ? a.credit > b.credit : a.team < b.team;
    });
    for (size_t i = 0; i < teams.size(); ++i) teams[i].rank = i + 1;
    return teams;
  }
  std::vector<UserStats> users_;
};

// The count of valid results follows from the credit by whole division, so credit 500 gives 50 and
// credit 10 gives 1.
UserStats User(const std::string& name, uint32_t team, uint64_t credit) {
  UserStats u;
  u.name = name;
  u.team = team;
  u.credit = credit;
  u.valid = credit / 10;
  u.last_valid_at = 1798761600;  // 2027-01-01 00:00 UTC
  return u;
}

// The hrefs of a page, as a browser reads them (entities decoded).
std::vector<std::string> Links(const std::string& html) {
  std::vector<std::string> links;
  static const std::regex href("href=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator(); ++it) {
    std::string link = (*it)[1];
    // Only the ampersand entity is decoded. The search resumes one past the replaced character, so
    // text is decoded a single time: "&amp;amp;" becomes "&amp;" and stays so.
    for (size_t at = link.find("&amp;"); at != std::string::npos; at = link.find("&amp;", at + 1)) {
      link.replace(at, 5, "&");
    }
    links.push_back(link);
  }
  return links;
}

// Mixes characters special in HTML (angle brackets, ampersand, both quotes) with ones special in a
// query string (ampersand, blank, plus), so a missed escape on either side shows up.
const char kOddName[] = "<b>Tom & \"Jerry\" 'x'</b> +";

TEST(WebPagesRender, AnOddNameIsEscapedAndItsLinkLeadsToItsPage) {
  // The odd name has the higher credit, so it must show rank 1 on its own page further down.
  TableFigures figures({User(kOddName, 7, 500), User("plain", 7, 100)});
  WebSite site;
  const Reply ranking = PageReply(figures, site, "/cgi-bin/main.py?qtype=userstats");
  ASSERT_EQ(ranking.status, 200u);
  EXPECT_EQ(ranking.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(ranking.headers, "Cache-Control: max-age=60\r\n");
  EXPECT_EQ(ranking.body.find("<b>Tom"), std::string::npos);
  EXPECT_NE(ranking.body.find("&lt;b&gt;Tom &amp; &quot;Jerry&quot; &#39;x&#39;&lt;/b&gt; +"),
            std::string::npos);
  // Stays empty if no user link other than plain's is found, and the comparison below then fails.
  std::string user_link;
  for (const std::string& link : Links(ranking.body)) {
    if (link.find("qtype=userpage") != std::string::npos && link.find("plain") == std::string::npos) {
      user_link = link;
    }
  }
  // The ampersand must be %26 or it would end the username value, and the plus must be %2B because
  // a bare one is read as a blank.
  EXPECT_EQ(user_link,
            "/cgi-bin/main.py?qtype=userpage&username=%3Cb%3ETom%20%26%20%22Jerry%22%20%27x%27%3C%2Fb%3E%20%2B&teamnum=7");
  const Reply page = PageReply(figures, site, user_link);
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_NE(page.body.find("<td class=\"n\" id=\"credit\">500</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td class=\"n\" id=\"rank\">1</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td class=\"n\" id=\"last-valid\">2027-01-01 00:00 UTC</td>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<title>&lt;b&gt;Tom"), std::string::npos);
  // The name as a form would send it ("+" for each blank) is the same user.
  const Reply form = PageReply(figures, site,
      "/cgi-bin/main.py?qtype=userpage&username=%3Cb%3ETom+%26+%22Jerry%22+%27x%27%3C%2Fb%3E+%2B&teamnum=7");
  EXPECT_EQ(form.body, page.body);
  // Every link on the user page leads somewhere that answers.
  for (const std::string& link : Links(page.body)) {
    SCOPED_TRACE(link);
    EXPECT_EQ(PageReply(figures, site, link).status, 200u);
  }
}

TEST(WebPagesRender, RankingsArePagedByFifty) {
  std::vector<UserStats> users;
  // Credits fall from 10000 to 9881 without a tie, so user1000 is rank 1 and user1119 is rank 120.
  // The remainder by 3 puts 40 users in each of teams 0, 1 and 2.
  for (int i = 0; i < 120; ++i) users.push_back(User("user" + std::to_string(1000 + i), i % 3, 10000 - i));
  TableFigures figures(users);
  WebSite site;
  // first and last are the ranks expected on the page; a first of 0 stands for a page with no
  // rows.
  struct Case {
    const char* target;
    uint64_t first, last;
    bool prev, next;
  } cases[] = {
      {"/cgi-bin/main.py?qtype=userstats", 1, 50, false, true},
      {"/cgi-bin/main.py?qtype=userstats&page=2", 51, 100, true, true},
      {"/cgi-bin/main.py?qtype=userstats&page=3", 101, 120, true, false},
      {"/cgi-bin/main.py?qtype=userstats&page=4", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = PageReply(figures, site, c.target);
    ASSERT_EQ(r.status, 200u);
    std::vector<uint64_t> ranks;
    static const std::regex rank_cell("<tr><td class=\"n\">([0-9]+)</td>");
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), rank_cell); it != std::sregex_iterator(); ++it) {
      ranks.push_back(std::stoull((*it)[1]));
    }
    std::vector<uint64_t> expected;
    // Without the test for 0, the empty page would expect a single rank 0, since 0 <= 0 holds
    // once.
    for (uint64_t k = c.first; c.first != 0 && k <= c.last; ++k) expected.push_back(k);
    EXPECT_EQ(ranks, expected);
    const std::vector<std::string> links = Links(r.body);
    const std::string page = c.target;
    // A target without a page number is page 1; otherwise the digits start five characters on,
    // after "page=".
    const uint64_t number = page.find("page=") == std::string::npos ? 1 : std::stoull(page.substr(page.find("page=") + 5));
    // The link back to the first page is the plain address without a page number. For page 1 this
    // builds page=0, which is never compared because c.prev is false there.
    const std::string prev = number == 2 ? "/cgi-bin/main.py?qtype=userstats"
                                         : "/cgi-bin/main.py?qtype=userstats&page=" + std::to_string(number - 1);
    const std::string next = "/cgi-bin/main.py?qtype=userstats&page=" + std::to_string(number + 1);
    EXPECT_EQ(r.body.find("rel=\"prev\"") != std::string::npos, c.prev);
    EXPECT_EQ(r.body.find("rel=\"next\"") != std::string::npos, c.next);
    // Page 4 lies past the end but still has to offer the way back to page 3.
    if (c.prev) {
      EXPECT_NE(std::find(links.begin(), links.end(), prev), links.end()) << prev;
    }
    if (c.next) {
      EXPECT_NE(std::find(links.begin(), links.end(), next), links.end()) << next;
    }
  }
  // A team's members are paged the same way, in the order of the ranking.
  const Reply members = PageReply(figures, site, "/cgi-bin/main.py?qtype=teampage&teamnum=0");
  ASSERT_EQ(members.status, 200u);
  // Team 0 holds every third user, from user1000 to user1117. Its 40 members fit on one page of
  // fifty, so there is no next link and the last of them is already shown.
  EXPECT_NE(members.body.find("<td class=\"n\" id=\"members\">40</td>"), std::string::npos);
  EXPECT_EQ(members.body.find("rel=\"next\""), std::string::npos);
  EXPECT_NE(members.body.find(">user1117</a>"), std::string::npos);
}

TEST(WebPagesRender, RefusalsAreFriendlyPagesWithTheirStatus) {
  TableFigures figures({User("alice", 3, 10)});
  WebSite site;
  // shows is a piece of text the body must contain, which tells apart refusals that share a
  // status.
  struct Case {
    std::string target;
    unsigned status;
    const char* shows;
  } cases[] = {
      {"/cgi-bin/main.py?qtype=userpage&username=bob&teamnum=3", 404, "<strong id=\"name\">bob</strong>"},
      {"/cgi-bin/main.py?qtype=userpage&username=%3Cscript%3E&teamnum=3", 404,
       "<strong id=\"name\">&lt;script&gt;</strong>"},
      {"/cgi-bin/main.py?qtype=userpage&username=" + std::string(64, 'a') + "&teamnum=3", 404, "no results"},
      {"/cgi-bin/main.py?qtype=userpage&username=al%00ice&teamnum=3", 404, "no results"},
      {"/cgi-bin/main.py?qtype=teampage&teamnum=4", 404, "<span id=\"team\">4</span>"},
      {"/cgi-bin/main.py?qtype=nosuch", 400, "There is no statistics page of that type."},
      {"/cgi-bin/main.py?qtype=userpage&username=%zz", 400, "not well formed"},
      {"/cgi-bin/main.py?qtype=userstats&page=" + std::string(kMaxPageTarget, '1'), 400, "longer than any page"},
      {"/download/tvx5_1_amd64.deb", 404, "no package of that name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = PageReply(figures, site, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find(c.shows), std::string::npos) << r.body;
    // Checked for every case, though it bites on the one whose username decodes to a script tag:
    // that name is repeated on the page and must come out escaped.
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("<a href=\"/stats.html\">Statistics</a>"), std::string::npos);
  }
}

TEST(WebPagesRender, AStoreThatCannotAnswerGivesATryLaterPage) {
  TableFigures figures({User("alice", 3, 10)});
  // alice and team 3 are in the table, so a 503 here comes from the failed read alone and must not
  // be confused with the 404 for an unknown name.
  figures.fail = true;
  WebSite site;
  for (const char* target : {"/stats.html", "/cgi-bin/main.py?qtype=userpage&username=alice&teamnum=3",
                             "/cgi-bin/main.py?qtype=teampage&teamnum=3", "/cgi-bin/main.py?qtype=userstats",
                             "/cgi-bin/main.py?qtype=teamstats"}) {
    SCOPED_TRACE(target);
    const Reply r = PageReply(figures, site, target);
    EXPECT_EQ(r.status, 503u);
    // Never kept by a front or a browser: the next look must ask again.
    EXPECT_EQ(r.headers, "Cache-Control: no-store\r\n");
  }
}

TEST(WebPagesRender, TheDescriptionIsTheOperatorsTextEscaped) {
  TableFigures figures({User("alice", 3, 10)});
  WebSite site;
  // The blank line separates two paragraphs. The single newline at the end starts no third one and
  // stays inside the second, as the expected markup shows.
  site.description = "First <paragraph> & more.\n\nSecond one.\n";
  const Reply r = PageReply(figures, site, "/stats.html");
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("<div id=\"description\">\n<p>First &lt;paragraph&gt; &amp; more.</p>\n"
                        "<p>Second one.\n</p>\n</div>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<meta name=\"viewport\""), std::string::npos);
  EXPECT_NE(r.body.find("<td class=\"n\" id=\"users\">1</td>"), std::string::npos);
}

}  // namespace
}  // namespace tvxserver
