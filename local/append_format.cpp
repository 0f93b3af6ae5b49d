// Formatting onto the end of a string: measured first, then written in place.
#include "local/append_format.h"

#include <cstdarg>
#include <cstdio>

void AppendFormat(std::string* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const size_t at = text->size();
    text->resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(text->data() + at, static_cast<size_t>(n) + 1, format, again);
    text->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}
