// MyTarvex.html: the volunteer's static page in the working directory with
// their user name and team, a link to unitinfo.txt, links to their own and
// their team's statistics, and the project's web links.
#ifndef TVX_LOCAL_STATUS_PAGE_H
#define TVX_LOCAL_STATUS_PAGE_H

inline constexpr char kStatusPageFile[] = "MyTarvex.html";

// Writes the page from settings/username and settings/team. The file is
// replaced whole, so a browser or a crash never sees half a page; only a
// failure to write it is logged.
void WriteStatusPage();

#endif  // TVX_LOCAL_STATUS_PAGE_H
