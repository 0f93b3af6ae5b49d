// The status page. The user name and team come from client.cfg, which the
// volunteer (or anyone who can edit the file) controls: they are escaped
// for HTML in the page's text and percent-encoded in the statistics links,
// so that no name can add markup or change a link. The names the client
// normally holds (letters, digits, "_", a team's digits) come out as they
// stand.
#include "local/status_page.h"

#include <string>

#include "deployment_values.h"
#include "lib/v3.h"
#include "local/append_format.h"
#include "local/log.h"
#include "local/settings.h"

namespace {

// The addresses this build was configured with (TVX_STATS_URL,
// TVX_HOME_PAGE); the pages under the home page are fixed.
constexpr char kStatsScript[] = TVX_BUILT_IN_STATS_SCRIPT;
constexpr char kHomePage[] = TVX_BUILT_IN_HOME_PAGE;
constexpr char kHomePageBare[] = TVX_BUILT_IN_HOME_PAGE_BARE;
constexpr char kStatsPage[] = TVX_BUILT_IN_HOME_PAGE "stats.html";
constexpr char kDownloadPage[] = TVX_BUILT_IN_HOME_PAGE "download.html";
constexpr char kUnitInfoFile[] = "unitinfo.txt";

// Readable by the browser of whoever looks at the volunteer's directory;
// the page holds nothing secret.
constexpr uint32_t kPageBits = 0644;

std::string HtmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Everything but the unreserved characters of a URL becomes %XX, so the
// result also needs no HTML escaping inside the page.
std::string QueryEncoded(const std::string& text) {
  std::string out(3 * text.size() + 1, '\0');
  out.resize(v3QueryEncode(text.data(), text.size(), out.data(), out.size()));
  return out;
}

// The setting as text, copied at once: the config may be changed later.
bool Lookup(const char* key, std::string* value) {
  const char* text = v3ConfigGet(&g_config, "settings", key);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

}  // namespace

void WriteStatusPage() {
  std::string user;
  std::string team;
  const bool have_user = Lookup("username", &user);
  const bool have_team = Lookup("team", &team);

  std::string personal_link = kStatsScript;
  if (have_user) {
    // The servers take a missing team as team 0, and so does this link.
    personal_link += "?qtype=userpage&username=" + QueryEncoded(user) + "&teamnum=" +
                     (have_team ? QueryEncoded(team) : std::string("0"));
  } else {
    personal_link += "?qtype=userstats";
  }
  std::string team_link = kStatsScript;
  team_link += have_team ? "?qtype=teampage&teamnum=" + QueryEncoded(team) : std::string("?qtype=teamstats");

  std::string page;
  AppendFormat(&page, "<html>\n<head>\n<meta http-equiv=\"content-type\" content=\"text/html; charset=ISO-8859-1\">\n<title>My Tarvex Page</title></head>\n<body bgcolor=\"#FFFFFF\" text=\"#663333\" link=\"#CC3300\" vlink=\"#CC3300\">\n<div align=\"center\">\n<font face=\"Book Antiqua\", \"Times\">\n<h1><b>My  Tarvex  Home</b></h1>\n</font>\n</div>\n<hr>\n<font size=\"+1\">\n");
  AppendFormat(&page, "<p><u>Your information</u><br>\n");
  AppendFormat(&page, "User name: %s<br>\n", have_user ? HtmlEscaped(user).c_str() : "unknown");
  AppendFormat(&page, "Team number: %s<br>\n", have_team ? HtmlEscaped(team).c_str() : "unknown");
  AppendFormat(&page, "<p><u>Current/latest unit</u><br>\nUnit name, download time, progress: <a href=%s>unitinfo.txt</a><br>\n", kUnitInfoFile);
  AppendFormat(&page, "<p><u>Statistics</u><br>\n");
  AppendFormat(&page, "Personal statistics: <a href=\"%s\">%s</a><br>\n", personal_link.c_str(), personal_link.c_str());
  AppendFormat(&page, "Team statistics: <a href=\"%s\">%s</a><br>\n", team_link.c_str(), team_link.c_str());
  AppendFormat(&page, "<p><u>Project links</u><br>\n");
  AppendFormat(&page, "Home page: <a href=\"%s\"> %s</a><br>\n", kHomePage, kHomePageBare);
  AppendFormat(&page, "Statistics and project descriptions: <a href=\"%s\">%s</a><br>\n", kStatsPage, kStatsPage);
  AppendFormat(&page, "Downloads: <a href=\"%s\"> %s</a><br>\n", kDownloadPage, kDownloadPage);
  AppendFormat(&page, "<p>\n(If any of the above links appear broken, please visit our <a href=\"%s\">home page</a> for current links or an upgraded client program.)<br>\n</font>\n</body>\n</html>\n", kHomePage);

  if (v3FileReplace(kStatusPageFile, page.data(), page.size(), kPageBits) != 0) {
    if (LogLevel(3)) LogPrintf("Could not write %s.\n", kStatusPageFile);
  }
}
