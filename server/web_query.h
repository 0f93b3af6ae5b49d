// What a GET for one of the project's pages asks for: the page, and for
// the statistics script the query it carries (qtype, username, teamnum,
// page), decoded as the client's status page and browsers encode it.
// Everything is bounded: a longer target, value or page number is refused
// before any of it reaches the store.
#ifndef TVX_SERVER_WEB_QUERY_H
#define TVX_SERVER_WEB_QUERY_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tvxserver {

// The statistics script's path and the pages beside it.
inline constexpr std::string_view kStatsScriptPath = "/cgi-bin/main.py";
inline constexpr std::string_view kDownloadPrefix = "/download/";

// Longest request target a page takes: the longest link the client writes
// (a 63-byte name percent-encoded, a team, a page) fits several times over.
inline constexpr size_t kMaxPageTarget = 1024;
// Longest decoded name looked up; the store keeps at most 63 bytes, so a
// longer one is reported as unknown without asking.
inline constexpr size_t kMaxDecodedValue = 255;
inline constexpr size_t kMaxStoredName = 63;  // kMaxUserName of validation.h
inline constexpr uint64_t kMaxPageNumber = 100000000;
// Rows on one page of a ranking.
inline constexpr uint32_t kRankingPageRows = 50;

enum class WebPage {
  kIndex,         // "/"
  kStats,         // "/stats.html"
  kDownloads,     // "/download.html"
  kDownloadFile,  // "/download/NAME"
  kUserPage,      // qtype=userpage
  kTeamPage,      // qtype=teampage
  kUserStats,     // qtype=userstats
  kTeamStats,     // qtype=teamstats
};

struct WebQuery {
  WebPage page = WebPage::kIndex;
  std::string user_name;  // userpage: decoded
  bool team_given = false;
  uint32_t team = 0;      // teamnum, as the store counts it
  uint64_t page_number = 1;  // rankings and a team's members, from 1
  std::string file;       // kDownloadFile: the name after /download/, undecoded
};

// True when the path part of the target (before any "?") is one of the
// pages'.
bool IsPagePath(std::string_view target);

enum class QueryOutcome { kOk, kBadQuery, kUnknownType };

// Parses a target IsPagePath accepted. kBadQuery with the reason in *why
// (a friendly sentence for the page) for an overlong target, a bad
// percent escape, a missing or bad key; kUnknownType for a qtype that is
// none of ours (or none at all).
QueryOutcome ParseWebTarget(std::string_view target, WebQuery* query, std::string* why);

// A team as the store counts it: its decimal number 0..4294967295; any
// other text is team 0.
uint32_t TeamNumber(std::string_view text);

}  // namespace tvxserver

#endif  // TVX_SERVER_WEB_QUERY_H
