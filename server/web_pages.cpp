// The project's pages (see web_pages.h): one routine per page, each a few
// bounded reads of the store's aggregates and the HTML around them.
#include "server/web_pages.h"

#include <array>

#include "server/server_context.h"
#include "server/web_layout.h"
#include "server/web_query.h"
#include "server/web_text.h"

namespace tvxserver {
namespace {

// Pages may be a minute old: the figures change only as results validate,
// and a front or a browser may keep them that long.
constexpr char kCacheShort[] = "Cache-Control: max-age=60\r\n";
// An answer of a store that could not answer must not be kept.
constexpr char kCacheNone[] = "Cache-Control: no-store\r\n";
// Length of the two top lists on the statistics page. No extra row is read for them, as they have
// no pager.
constexpr uint32_t kTopRows = 10;

// Shown when the operator has set no description. DescriptionHtml puts it into the page without
// escaping, so it must stay valid HTML.
constexpr char kDefaultDescription[] =
    "Tarvex is a volunteer computing project: volunteers run the Tarvex client on their own "
    "machines, and each of them works through small molecular-dynamics units, simulations of "
    "particles that attract and repel each other, and sends the results back. Every unit is "
    "computed by at least two volunteers, and a result earns credit once an independent one "
    "agrees with it.";

// Wraps a finished body in the shared frame; the title is plain text that PageFrame escapes.
// Unless a caller passes another cache header, error pages may also be kept for a minute, so a 404
// for a new user can outlast the arrival of that user's first result by that long.
Reply HtmlReply(unsigned status, std::string_view title, const std::string& body,
                const char* cache = kCacheShort) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/html; charset=utf-8";
  reply.headers = cache;
  reply.body = PageFrame(title, body);
  reply.note = "page";
  return reply;
}

// The common answer whenever a read of the store or of the package list fails. It passes
// kCacheNone so that a retry reaches the server instead of a kept copy of the error.
Reply Unavailable() {
  return HtmlReply(503, "Statistics unavailable",
                   "<p>The statistics cannot be read just now. Please try again in a minute.</p>\n",
                   kCacheNone);
}

std::string Number(uint64_t n) { return std::to_string(n); }

// Writes at most `rows` rows, which drops the extra row that the paged callers read only to learn
// whether a next page exists. The rank is the one the store delivered and not the loop index, so
// it is still right on later pages.
std::string UserRows(const std::vector<UserStats>& users, size_t rows) {
  std::string out;
  for (size_t i = 0; i < users.size() && i < rows; ++i) {
    const UserStats& u = users[i];
    // The name is used twice with different treatment: encoded for the query inside the link, and
    // escaped for HTML as its text.
    out += "<tr><td class=\"n\">" + Number(u.rank) + "</td><td>" +
           Anchor(UserPageLink(u.name, u.team), u.name) + "</td><td class=\"n\">" +
           Anchor(TeamPageLink(u.team), Number(u.team)) + "</td><td class=\"n\">" +
           Number(u.credit) + "</td><td class=\"n\">" + Number(u.valid) + "</td></tr>\n";
  }
  return out;
}

// rank_label: "Rank" in the rankings, "Place" among a team's members.
std::string UserTable(const std::vector<UserStats>& users, size_t rows, std::string_view id,
                      std::string_view rank_label = "Rank") {
  return "<div class=\"box\"><table id=\"" + std::string(id) + "\">\n<thead><tr><th class=\"n\">" +
         std::string(rank_label) + "</th><th>User</th><th class=\"n\">Team</th>"
         "<th class=\"n\">Credit</th><th class=\"n\">Valid results</th></tr></thead>\n<tbody>\n" +
         UserRows(users, rows) + "</tbody></table></div>\n";
}

// The counterpart of UserTable for teams, with the same cut at `rows`. The header cells and the
// cells written in the loop must keep the same order and number, or the figures land under the
// wrong headings.
std::string TeamTable(const std::vector<TeamStats>& teams, size_t rows, std::string_view id) {
  std::string out = "<div class=\"box\"><table id=\"" + std::string(id) +
                    "\">\n<thead><tr><th class=\"n\">Rank</th><th class=\"n\">Team</th>"
                    "<th class=\"n\">Credit</th><th class=\"n\">Valid results</th>"
                    "<th class=\"n\">Members</th></tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < teams.size() && i < rows; ++i) {
    const TeamStats& t = teams[i];
    out += "<tr><td class=\"n\">" + Number(t.rank) + "</td><td class=\"n\">" +
           Anchor(TeamPageLink(t.team), Number(t.team)) + "</td><td class=\"n\">" +
           Number(t.credit) + "</td><td class=\"n\">" + Number(t.valid) + "</td><td class=\"n\">" +
           Number(t.members) + "</td></tr>\n";
  }
  return out + "</tbody></table></div>\n";
}

// One row more than the page shows is asked for: whether it came says
// whether there is a next page, without counting the whole ranking.
uint64_t PageOffset(uint64_t page) { return (page - 1) * kRankingPageRows; }

// Three outcomes: a failed read gives 503, an unknown name 404 with an explanation, and a known
// one the table of figures. Keeping failure apart from absence matters, because a store that is
// down must not tell volunteers that their name does not exist.
Reply UserPage(PageFigures& figures, const WebQuery& q) {
  UserStats u;
  // A name the store cannot hold (longer than it keeps, or with a NUL,
  // which no upload can carry) is unknown without asking.
  const bool storable =
      !q.user_name.empty() && q.user_name.size() <= kMaxStoredName &&
      q.user_name.find('\0') == std::string::npos;
  // A name that cannot be stored takes the same path as one the store does not know, so both get
  // the same 404 page and the first costs no read.
  const ReadOutcome found = storable ? figures.FindUserStats(q.user_name, &u) : ReadOutcome::kMissing;
  if (found == ReadOutcome::kFailed) return Unavailable();
  if (found == ReadOutcome::kMissing) {
    // The name comes from the request here, so it is escaped before it is shown. The page repeats
    // it so that a reader can spot a slip in capitals or blanks.
    return HtmlReply(404, "No such user yet",
                     "<p>We have no results from the user name <strong id=\"name\">" +
                         HtmlEscaped(q.user_name) +
                         "</strong> yet. A name appears here once the first result sent under "
                         "it has arrived; names are matched exactly, capitals and blanks "
                         "included.</p>\n<p>" +
                         Anchor(RankingLink("userstats", 1), "All users by credit") + "</p>\n");
  }
  std::string body = "<p class=\"note\">Personal statistics of <span id=\"name\">" +
                     HtmlEscaped(u.name) + "</span></p>\n<table class=\"figures\">\n";
  body += FigureRow("Rank", "rank", Number(u.rank));
  body += FigureRow("Credit", "credit", Number(u.credit));
  body += FigureRow("Valid results", "valid", Number(u.valid));
  body += FigureRow("Invalid results", "invalid", Number(u.invalid));
  body += FigureRow("Results awaiting validation", "pending", Number(u.pending));
  body += FigureRow("Last valid result", "last-valid", UtcTime(u.last_valid_at));
  // The value is a link, which FigureRow accepts because it takes HTML. The other values here are
  // numbers or a date and need no escaping.
  body += FigureRow("Team", "team", Anchor(TeamPageLink(u.team), Number(u.team)));
  body += "</table>\n<p>" + Anchor(RankingLink("userstats", 1), "All users by credit") + "</p>\n";
  return HtmlReply(200, u.name, body);
}

// Reads the team first and its members only once the team is known, so an unknown team costs one
// read. Both reads must succeed, or the whole page becomes a 503 instead of one with part of its
// figures.
Reply TeamPage(PageFigures& figures, const WebQuery& q) {
  TeamStats t;
  const ReadOutcome found = figures.FindTeamStats(q.team, &t);
  if (found == ReadOutcome::kFailed) return Unavailable();
  const std::string title = "Team " + Number(q.team);
  if (found == ReadOutcome::kMissing) {
    return HtmlReply(404, title,
                     "<p>Team <span id=\"team\">" + Number(q.team) +
                         "</span> has no validated results yet. A team appears here once a "
                         "result of one of its members has been validated.</p>\n<p>" +
                         Anchor(RankingLink("teamstats", 1), "All teams by credit") + "</p>\n");
  }
  std::vector<UserStats> members;
  // Page numbers count from 1, so page 3 skips two full pages of members. A page of 0 would wrap
  // round in PageOffset, which makes at least 1 a precondition on q.page_number.
  if (!figures.TeamMembers(q.team, PageOffset(q.page_number), kRankingPageRows + 1, &members)) {
    return Unavailable();
  }
  std::string body = "<table class=\"figures\">\n";
  body += FigureRow("Rank", "rank", Number(t.rank));
  body += FigureRow("Credit", "credit", Number(t.credit));
  body += FigureRow("Valid results", "valid", Number(t.valid));
  body += FigureRow("Members", "members", Number(t.members));
  body += "</table>\n<h2>Members</h2>\n";
  body += UserTable(members, kRankingPageRows, "members-table", "Place");
  // Happens on a page past the last member. The answer is still 200, and the pager below still
  // offers the way back.
  if (members.empty()) body += "<p class=\"note\">No members on this page.</p>\n";
  // More rows than a page holds means that the extra one came, so there is a next page. Exactly a
  // full page means this is the last.
  body += Pager(TeamPageLink(q.team), q.page_number, members.size() > kRankingPageRows);
  body += "<p>" + Anchor(RankingLink("teamstats", 1), "All teams by credit") + "</p>\n";
  return HtmlReply(200, title, body);
}

// Serves both rankings, which differ in the read, the table and the title but share paging and
// layout. PageReply sends only kUserStats and kTeamStats here, so anything but the first can be
// taken as teams.
Reply Ranking(PageFigures& figures, const WebQuery& q) {
  const bool users = q.page == WebPage::kUserStats;
  const std::string_view qtype = users ? "userstats" : "teamstats";
  const uint64_t offset = PageOffset(q.page_number);
  std::string table;
  size_t got = 0;
  if (users) {
    std::vector<UserStats> rows;
    if (!figures.TopUsers(offset, kRankingPageRows + 1, &rows)) return Unavailable();
    table = UserTable(rows, kRankingPageRows, "ranking");
    // The count is taken from the rows read, not the rows shown, because only the former includes
    // the extra row the pager depends on.
    got = rows.size();
  } else {
    std::vector<TeamStats> rows;
    if (!figures.TopTeams(offset, kRankingPageRows + 1, &rows)) return Unavailable();
    table = TeamTable(rows, kRankingPageRows, "ranking");
    got = rows.size();
  }
  std::string body = table;
  if (got == 0) body += "<p class=\"note\">Nobody on this page yet.</p>\n";
  // Asking for page 1 gives a link without a page parameter, which is what Pager needs to append
  // its own.
  body += Pager(RankingLink(qtype, 1), q.page_number, got > kRankingPageRows);
  return HtmlReply(200, users ? "Users by credit" : "Teams by credit", body);
}

// Turns the operator's plain text into paragraphs by walking from one empty line to the next. For
// "A", an empty line and "B", the first round takes A and moves `at` from 0 to 3, and the second
// finds no further break and takes B up to the end.
std::string DescriptionHtml(const std::string& text) {
  if (text.empty()) return std::string("<p id=\"description\">") + kDefaultDescription + "</p>\n";
  // Paragraphs are split by empty lines; the text is the operator's, but
  // escaped all the same: it is plain text, not markup.
  std::string out = "<div id=\"description\">\n";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string_view para(text.data() + at, end - at);
    // Several empty lines in a row leave stretches of nothing but blanks, which would otherwise
    // show up as empty paragraphs.
    if (para.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      out += "<p>" + HtmlEscaped(para) + "</p>\n";
    }
    // Steps over the two newlines. After the last paragraph this goes past the end of the text,
    // which ends the loop.
    at = end + 2;
  }
  return out + "</div>\n";
}

// Builds the page from three reads, the totals and the two top lists, with the description above
// them.
Reply StatsPage(PageFigures& figures, const WebSite& site) {
  ProjectTotals totals;
  std::vector<UserStats> users;
  std::vector<TeamStats> teams;
  // Only a failed read of the totals stops the page. A missing one passes, and the table then
  // shows whatever a fresh ProjectTotals holds. The reads stop at the first failure.
  if (figures.Totals(&totals) == ReadOutcome::kFailed || !figures.TopUsers(0, kTopRows, &users) ||
      !figures.TopTeams(0, kTopRows, &teams)) {
    return Unavailable();
  }
  std::string body = DescriptionHtml(site.description);
  body += "<h2>The project so far</h2>\n<table class=\"figures\">\n";
  struct Row {
    const char* label;
    const char* id;
    uint64_t value;
  };
  // The 9 must match the list. An entry too many does not compile, but one too few would leave a
  // row with a null label, from which FigureRow cannot build a string.
  const std::array<Row, 9> rows{{
      {"Users", "users", totals.users},
      {"Teams", "teams", totals.teams},
      {"Credit", "credit", totals.credit},
      {"Valid results", "results-valid", totals.results_valid},
      {"Invalid results", "results-invalid", totals.results_invalid},
      {"Results awaiting validation", "results-pending", totals.results_pending},
      {"Work units validated", "workunits-valid", totals.workunits_valid},
      {"Work units in progress", "workunits-open", totals.workunits_open},
      {"Work units given up (no agreement)", "workunits-inconclusive",
       totals.workunits_inconclusive},
  }};
  for (const Row& row : rows) body += FigureRow(row.label, row.id, Number(row.value));
  body += "</table>\n<h2>Top users</h2>\n" + UserTable(users, kTopRows, "top-users");
  body += "<p>" + Anchor(RankingLink("userstats", 1), "All users") + "</p>\n";
  body += "<h2>Top teams</h2>\n" + TeamTable(teams, kTopRows, "top-teams");
  body += "<p>" + Anchor(RankingLink("teamstats", 1), "All teams") + "</p>\n";
  return HtmlReply(200, "Project statistics", body);
}

// A list that cannot be read gives 503, while an empty one is a normal page with a note. The
// install instructions follow in either case.
Reply DownloadsPage(WebSite& site) {
  std::vector<PackageFile> packages;
  if (!site.downloads.List(&packages)) return Unavailable();
  std::string body =
      "<p>The Tarvex client for Debian and its derivatives. Each package is listed with its "
      "size and SHA-256 digest: check a download with <code>sha256sum</code> before you "
      "install it.</p>\n";
  if (packages.empty()) {
    body += "<p class=\"note\" id=\"no-packages\">No packages are offered here just now.</p>\n";
  } else {
    body +=
        "<div class=\"box\"><table id=\"packages\">\n<thead><tr><th>Package</th>"
        "<th class=\"n\">Size (bytes)</th><th>SHA-256</th></tr></thead>\n<tbody>\n";
    for (const PackageFile& p : packages) {
      // The name after kDownloadPrefix forms the link, and a request for it comes back through
      // PageReply to DownloadFile.
      body += "<tr><td>" + Anchor(std::string(kDownloadPrefix) + p.name, p.name) +
              "</td><td class=\"n\">" + Number(p.size) + "</td><td><code class=\"hash\">" +
              p.sha256 + "</code></td></tr>\n";
    }
    body += "</tbody></table></div>\n";
  }
  body +=
      "<h2>Install</h2>\n<p>Install the package with apt, which also installs what it needs:</p>\n"
      "<pre>sudo apt install ./tvx5_*.deb</pre>\n"
      "<p>Give the first client instance its settings (user name, team, proxy):</p>\n"
      "<pre>sudo tvx5-setup 1</pre>\n"
      "<p>Each instance runs as a service of its own, with its state in "
      "<code>/var/lib/tvx5/N</code>. Start the first one now and at every boot:</p>\n"
      "<pre>sudo systemctl enable --now tvx5@1</pre>\n"
      "<p>A machine with several processors can run more instances, numbered 1 to 8, each set up "
      "with <code>tvx5-setup N</code>. <code>tvx5-status</code> shows what each one is doing.</p>\n";
  return HtmlReply(200, "Download the client", body);
}

// Reads nothing from the store, so the front page still answers when the statistics cannot be
// read.
Reply IndexPage() {
  const std::string body =
      "<p>Welcome to Tarvex, a volunteer computing project.</p>\n<ul>\n"
      "<li><a href=\"/stats.html\">Project statistics</a>: what the project is, its totals, "
      "the top users and teams</li>\n"
      "<li>" + Anchor(RankingLink("userstats", 1), "Users by credit") + "</li>\n"
      "<li>" + Anchor(RankingLink("teamstats", 1), "Teams by credit") + "</li>\n"
      "<li><a href=\"/download.html\">Download the client</a> and how to install it</li>\n"
      "</ul>\n";
  return HtmlReply(200, "Tarvex", body);
}

// Sends the package's bytes as the body, without the page frame. Whatever the reason Read returns
// false, the visitor gets a 404 page that points to the list.
Reply DownloadFile(WebSite& site, const std::string& name) {
  Reply reply;
  if (!site.downloads.Read(name, &reply.body)) {
    // The std::string in the middle of the text is needed for the joining: two string literals
    // cannot be added to each other.
    return HtmlReply(404, "No such package",
                     "<p>There is no package of that name here. The " +
                         std::string("<a href=\"/download.html\">download page</a>") +
                         " lists the packages there are.</p>\n");
  }
  // The status is not set on this path, so the reply goes out with the default of Reply.
  reply.content_type = "application/vnd.debian.binary-package";
  reply.headers = kCacheShort;
  reply.note = "package";
  return reply;
}

}  // namespace

// The single entry point: parses the target into a WebQuery, answers 400 if that fails, and
// otherwise picks the one routine for the page. The routines rely on the fields that parsing
// filled in, such as q.file for a download or q.page_number for a ranking.
Reply PageReply(PageFigures& figures, WebSite& site, std::string_view target) {
  WebQuery q;
  std::string why;
  switch (ParseWebTarget(target, &q, &why)) {
    case QueryOutcome::kOk:
      break;
    case QueryOutcome::kBadQuery:
    case QueryOutcome::kUnknownType:
      // The reason given by the parser is escaped because it is inserted into HTML.
      return HtmlReply(400, "Not a page of ours",
                       "<p id=\"why\">" + HtmlEscaped(why) + "</p>\n<p>The " +
                           std::string("<a href=\"/stats.html\">statistics page</a>") +
                           " links to every page there is.</p>\n");
  }
  // There is no default label, so a compiler that checks switches over enums can point out a
  // WebPage value added without a case here.
  switch (q.page) {
    case WebPage::kIndex: return IndexPage();
    case WebPage::kStats: return StatsPage(figures, site);
    case WebPage::kDownloads: return DownloadsPage(site);
    case WebPage::kDownloadFile: return DownloadFile(site, q.file);
    case WebPage::kUserPage: return UserPage(figures, q);
    case WebPage::kTeamPage: return TeamPage(figures, q);
    case WebPage::kUserStats:
    case WebPage::kTeamStats: return Ranking(figures, q);
  }
  // Reached only by a value that none of the cases names; the visitor then gets the front page.
  return IndexPage();
}

}  // namespace tvxserver
