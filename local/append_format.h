// printf-formatted text appended to a string of any length, for pages and
// listings that are built whole before they are written, so that nothing
// is ever cut inside a line.
#ifndef TVX_LOCAL_APPEND_FORMAT_H
#define TVX_LOCAL_APPEND_FORMAT_H

#include <string>

void AppendFormat(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // TVX_LOCAL_APPEND_FORMAT_H
