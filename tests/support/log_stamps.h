// Log text with its time stamps replaced by placeholders, so that a test can
// compare whole output: "[T]" for a stamp of the time of day, "[D]" for one
// with the date. A stamp is only recognised when every field is in range,
// so a malformed stamp stays in the text and fails the comparison.
#ifndef TVX_TESTS_SUPPORT_LOG_STAMPS_H
#define TVX_TESTS_SUPPORT_LOG_STAMPS_H

#include <regex>
#include <string>

namespace tvxtest {

inline std::string WithoutStamps(const std::string& text) {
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
  out.append(last, text.cend());
  return out;
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_LOG_STAMPS_H
