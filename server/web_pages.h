// The project's pages, served by the web role: the statistics script's
// four pages (a user's, a team's, the user and team rankings) at the link
// shapes the client's status page writes, stats.html, download.html and a
// small index. Plain HTML with an inline style sheet and no scripts, laid
// out to read on a phone; every outside text is escaped and every value in
// a link percent-encoded. The figures come from the store's aggregates
// (project_stats.h), a few bounded lookups per page.
#ifndef TVX_SERVER_WEB_PAGES_H
#define TVX_SERVER_WEB_PAGES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/download_dir.h"
#include "server/project_stats.h"
#include "server/state_store.h"

namespace tvxserver {

struct Reply;

// Where the pages' figures come from: the store's statistics reads, with
// their names and meaning. Tests may answer with their own figures.
class PageFigures {
 public:
  virtual ~PageFigures() = default;
  virtual ReadOutcome FindUserStats(const std::string& name, UserStats* stats) = 0;
  virtual ReadOutcome FindTeamStats(uint32_t team, TeamStats* stats) = 0;
  virtual bool TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) = 0;
  virtual bool TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) = 0;
  virtual bool TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                           std::vector<UserStats>* users) = 0;
  virtual ReadOutcome Totals(ProjectTotals* totals) = 0;
};

// The figures as the server's store has them.
class StoreFigures final : public PageFigures {
 public:
  explicit StoreFigures(const StateStore& store) : store_(store) {}
  ReadOutcome FindUserStats(const std::string& name, UserStats* stats) override {
    return store_.FindUserStats(name, stats);
  }
  ReadOutcome FindTeamStats(uint32_t team, TeamStats* stats) override {
    return store_.FindTeamStats(team, stats);
  }
  bool TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) override {
    return store_.TopUsers(offset, limit, users);
  }
  bool TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) override {
    return store_.TopTeams(offset, limit, teams);
  }
  bool TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                   std::vector<UserStats>* users) override {
    return store_.TeamMembers(team, offset, limit, users);
  }
  ReadOutcome Totals(ProjectTotals* totals) override { return store_.Totals(totals); }

 private:
  const StateStore& store_;
};

// What the operator gives the pages: the project's description (text,
// paragraphs split by empty lines; empty: a default paragraph) and the
// directory of client packages.
struct WebSite {
  std::string description;
  DownloadDir downloads;
};

// Largest description file taken (--project-description).
inline constexpr uint64_t kMaxDescriptionBytes = 64 * 1024;

// The reply to a GET of a page's target (IsPagePath accepted it). A
// package's name needs no decoding in a link: every character a package
// name may hold stands for itself in a path.
Reply PageReply(PageFigures& figures, WebSite& site, std::string_view target);

}  // namespace tvxserver

#endif  // TVX_SERVER_WEB_PAGES_H
