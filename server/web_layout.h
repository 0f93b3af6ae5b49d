// The frame every project page shares (head, style sheet, navigation) and
// the small pieces the pages are made of: links to the statistics pages,
// figure rows, a pager, a date.
#ifndef TVX_SERVER_WEB_LAYOUT_H
#define TVX_SERVER_WEB_LAYOUT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tvxserver {

// A whole page: title and heading (both escaped here) around `body`,
// which is HTML already.
std::string PageFrame(std::string_view title, const std::string& body);

// Links as the client's status page writes them, relative to this host.
std::string UserPageLink(std::string_view name, uint32_t team);
std::string TeamPageLink(uint32_t team);
std::string RankingLink(std::string_view qtype, uint64_t page);

// <a href="HREF">TEXT</a>, TEXT escaped; HREF is a link made above.
std::string Anchor(const std::string& href, std::string_view text);

// One row of a two-column table of figures; `id` lets a reader (or a
// test) find the figure, `value` is HTML already.
std::string FigureRow(std::string_view label, std::string_view id, const std::string& value);

// Previous and next links of a ranking's page; `has_next` when the page
// after this one holds anything.
std::string Pager(const std::string& base, uint64_t page, bool has_next);

// "2026-12-31 20:05 UTC", or "never" for 0.
std::string UtcTime(int64_t unix_seconds);

}  // namespace tvxserver

#endif  // TVX_SERVER_WEB_LAYOUT_H
