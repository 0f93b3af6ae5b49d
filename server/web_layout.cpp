// The shared frame of the project pages (see web_layout.h).
#include "server/web_layout.h"

#include <ctime>

#include "server/web_query.h"
#include "server/web_text.h"

namespace tvxserver {
namespace {

// One small style sheet inline, so that a page is one request and reads
// the same without any other file. Wide tables scroll inside their box
// on a narrow screen instead of widening the page; a name breaks only
// where it would not fit at all, so the name column is never squeezed
// into a letter or two.
constexpr char kStyle[] =
    "body{margin:0;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;"
    "color:#2b1d1d;background:#fbf8f6;line-height:1.45}"
    "header{background:#663333;padding:.6em 1em}"
    "header a{color:#fff;text-decoration:none;margin-right:1.1em;font-weight:600;"
    "display:inline-block;padding:.15em 0}"
    "main{max-width:56em;margin:0 auto;padding:.5em 1em 2em}"
    "h1{font-size:1.6em;margin:.6em 0 .3em;overflow-wrap:anywhere}"
    "h2{font-size:1.2em;margin:1.4em 0 .4em}"
    "a{color:#cc3300}"
    ".box{overflow-x:auto}"
    "table{border-collapse:collapse;width:100%;background:#fff;margin:.4em 0}"
    "th,td{padding:.4em .6em;border-bottom:1px solid #eadfd9;text-align:left;"
    "vertical-align:top;overflow-wrap:break-word}"
    "thead th{background:#f3e9e4}"
    ".n{text-align:right;font-variant-numeric:tabular-nums}"
    "td.n{white-space:nowrap}"
    "table.figures th{width:45%;font-weight:500}"
    "code,pre{font-family:ui-monospace,monospace;font-size:.9em}"
    "pre{background:#fff;border:1px solid #eadfd9;padding:.6em;white-space:pre-wrap}"
    "code.hash{overflow-wrap:anywhere;word-break:break-all}"
    "nav.pager{display:flex;justify-content:space-between;margin:.8em 0}"
    ".note{color:#6b5757}";

}  // namespace

// The body goes in as it stands, so whoever builds it must already have escaped any text that came
// from outside.
std::string PageFrame(std::string_view title, const std::string& body) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += HtmlEscaped(title);
  page += " - Tarvex</title>\n<style>";
  page += kStyle;
  page +=
      "</style>\n</head>\n<body>\n<header><a href=\"/\">Tarvex</a>"
      "<a href=\"/stats.html\">Statistics</a>";
  page += "<a href=\"" + RankingLink("userstats", 1) + "\">Users</a>";
  page += "<a href=\"" + RankingLink("teamstats", 1) + "\">Teams</a>";
  page += "<a href=\"/download.html\">Download</a></header>\n<main>\n<h1>";
  page += HtmlEscaped(title);
  page += "</h1>\n";
  page += body;
  page += "</main>\n</body>\n</html>\n";
  return page;
}

std::string UserPageLink(std::string_view name, uint32_t team) {
  // The ampersands are already in HTML form because Anchor puts the link into its href unescaped.
  // The name goes through QueryEncoded, since an ampersand in it would otherwise start a new
  // parameter.
  return std::string(kStatsScriptPath) + "?qtype=userpage&amp;username=" + QueryEncoded(name) +
         "&amp;teamnum=" + std::to_string(team);
}

std::string TeamPageLink(uint32_t team) {
  return std::string(kStatsScriptPath) + "?qtype=teampage&amp;teamnum=" + std::to_string(team);
}

std::string RankingLink(std::string_view qtype, uint64_t page) {
  std::string link = std::string(kStatsScriptPath) + "?qtype=" + std::string(qtype);
  // Leaving the parameter out for page 1 gives the first page a single address and makes that link
  // fit to be the base of Pager.
  if (page > 1) link += "&amp;page=" + std::to_string(page);
  return link;
}

std::string Anchor(const std::string& href, std::string_view text) {
  // Only the text is escaped. Escaping href as well would spoil the ampersands the link functions
  // have already written in HTML form.
  return "<a href=\"" + href + "\">" + HtmlEscaped(text) + "</a>";
}

// Label and id are not escaped either, so they should be fixed strings from the code.
std::string FigureRow(std::string_view label, std::string_view id, const std::string& value) {
  return "<tr><th>" + std::string(label) + "</th><td class=\"n\" id=\"" + std::string(id) + "\">" +
         value + "</td></tr>\n";
}

// The base must already hold a query and no page parameter, since the number is appended with an
// ampersand. On page 3 the links lead to pages 2 and 4; on page 2 the previous link is the base
// itself.
std::string Pager(const std::string& base, uint64_t page, bool has_next) {
  std::string out = "<nav class=\"pager\"><span>";
  if (page > 1) {
    const std::string prev = page == 2 ? base : base + "&amp;page=" + std::to_string(page - 1);
    out += "<a rel=\"prev\" href=\"" + prev + "\">&larr; Previous 50</a>";
  }
  // The spans are written even when a link is missing, so the flex row keeps three parts and the
  // page number stays between them.
  out += "</span><span>Page " + std::to_string(page) + "</span><span>";
  if (has_next) {
    out += "<a rel=\"next\" href=\"" + base + "&amp;page=" + std::to_string(page + 1) +
           "\">Next 50 &rarr;</a>";
  }
  out += "</span></nav>\n";
  return out;
}

std::string UtcTime(int64_t unix_seconds) {
  // 0 means no date yet, as in a user's last_valid_at before the first valid result.
  if (unix_seconds == 0) return "never";
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, where gmtime would share one between threads. It
  // returns null when the year does not fit its field.
  if (gmtime_r(&t, &parts) == nullptr) return "unknown";
  char text[40];
  // The usual text takes 21 bytes with its NUL. On a return of 0 the contents of the buffer are
  // unspecified and must not be used.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0) return "unknown";
  return text;
}

}  // namespace tvxserver
