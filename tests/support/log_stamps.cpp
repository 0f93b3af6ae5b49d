// The stamp filter of log_stamps.h; the pattern is compiled once, here.
#include "support/log_stamps.h"

#include <regex>

namespace tvxtest {

// Copies the text between stamps and puts a placeholder for each one; group 1, the month, matches
// only in a dated stamp and so picks "[D]".
std::string WithoutStamps(const std::string& text) {
  static const std::regex stamp(
      R"(\[(?:(January|February|March|April|May|June|July|August|September|October|November|December) )"
      R"(([1-9]|[12][0-9]|3[01]) )?([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9])\])");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end; ++it) {
    out.append(last, text.cbegin() + it->position());
    out += (*it)[1].matched ? "[D]" : "[T]";
    last = text.cbegin() + it->position() + it->length();
  }
  // Without any match, last is still the start and the text comes back unchanged.
  out.append(last, text.cend());
  return out;
}

}  // namespace tvxtest
