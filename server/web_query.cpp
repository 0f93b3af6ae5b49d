// Parsing of the pages' request targets (see web_query.h).
#include "server/web_query.h"

#include <array>
#include <charconv>

#include "server/validation.h"
#include "server/web_text.h"

namespace tvxserver {
namespace {

static_assert(kMaxStoredName == kMaxUserName, "the pages look up names as the store keeps them");

struct PathRow {
  std::string_view path;
  WebPage page;
};
constexpr std::array<PathRow, 4> kPaths{{
    {"/", WebPage::kIndex},
    {"/stats.html", WebPage::kStats},
    {"/download.html", WebPage::kDownloads},
    {kStatsScriptPath, WebPage::kUserStats},  // the qtype says which
}};

struct TypeRow {
  std::string_view qtype;
  WebPage page;
};
constexpr std::array<TypeRow, 4> kTypes{{
    {"userpage", WebPage::kUserPage},
    {"teampage", WebPage::kTeamPage},
    {"userstats", WebPage::kUserStats},
    {"teamstats", WebPage::kTeamStats},
}};

std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The keys the script reads; the first of each counts and any other key
// is left alone, as a browser or a mail program may add its own.
struct ScriptQuery {
  bool have_qtype = false, have_user = false, have_team = false, have_page = false;
  std::string qtype, user, team, page;
};

bool SplitQuery(std::string_view query, ScriptQuery* out, std::string* why) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    struct KeyRow {
      std::string_view key;
      bool* seen;
      std::string* value;
    } rows[] = {{"qtype", &out->have_qtype, &out->qtype},
                {"username", &out->have_user, &out->user},
                {"teamnum", &out->have_team, &out->team},
                {"page", &out->have_page, &out->page}};
    for (KeyRow& row : rows) {
      if (row.key != key || *row.seen) continue;
      if (!QueryDecoded(raw, kMaxDecodedValue, row.value)) {
        *why = "The value of " + std::string(key) + " in this address is not well formed.";
        return false;
      }
      *row.seen = true;
    }
  }
  return true;
}

bool ParsePageNumber(const std::string& text, uint64_t* page) {
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 1 ||
      value > kMaxPageNumber) {
    return false;
  }
  *page = value;
  return true;
}

}  // namespace

bool IsPagePath(std::string_view target) {
  const std::string_view path = PathOf(target);
  for (const PathRow& row : kPaths) {
    if (row.path == path) return true;
  }
  return path.size() > kDownloadPrefix.size() && path.substr(0, kDownloadPrefix.size()) == kDownloadPrefix;
}

uint32_t TeamNumber(std::string_view text) {
  // The same rule as the uploads' team field, so that a team's link finds
  // the team its results were counted for.
  return TeamField(text.data(), text.size());
}

QueryOutcome ParseWebTarget(std::string_view target, WebQuery* query, std::string* why) {
  *query = WebQuery();
  if (target.size() > kMaxPageTarget) {
    *why = "This address is longer than any page of ours.";
    return QueryOutcome::kBadQuery;
  }
  const std::string_view path = PathOf(target);
  const std::string_view rest =
      path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  if (path.size() > kDownloadPrefix.size() && path.substr(0, kDownloadPrefix.size()) == kDownloadPrefix) {
    query->page = WebPage::kDownloadFile;
    query->file = std::string(path.substr(kDownloadPrefix.size()));
    return QueryOutcome::kOk;
  }
  if (path != kStatsScriptPath) {
    for (const PathRow& row : kPaths) {
      if (row.path == path) query->page = row.page;
    }
    return QueryOutcome::kOk;
  }

  ScriptQuery script;
  if (!SplitQuery(rest, &script, why)) return QueryOutcome::kBadQuery;
  bool known = false;
  for (const TypeRow& row : kTypes) {
    if (script.have_qtype && row.qtype == script.qtype) {
      query->page = row.page;
      known = true;
    }
  }
  if (!known) {
    *why = script.have_qtype ? "There is no statistics page of that type."
                             : "This address does not say which statistics page to show.";
    return QueryOutcome::kUnknownType;
  }
  if (script.have_page && !ParsePageNumber(script.page, &query->page_number)) {
    *why = "The page number in this address is not one we have.";
    return QueryOutcome::kBadQuery;
  }
  query->team_given = script.have_team;
  query->team = TeamNumber(script.team);
  query->user_name = script.user;
  if (query->page == WebPage::kUserPage && !script.have_user) {
    *why = "A personal page needs the user name (username=NAME).";
    return QueryOutcome::kBadQuery;
  }
  if (query->page == WebPage::kTeamPage && !script.have_team) {
    *why = "A team page needs the team number (teamnum=N).";
    return QueryOutcome::kBadQuery;
  }
  return QueryOutcome::kOk;
}

}  // namespace tvxserver
