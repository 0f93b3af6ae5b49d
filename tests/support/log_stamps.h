// Log text with its time stamps replaced by placeholders, so that a test can
// compare whole output: "[T]" for a stamp of the time of day, "[D]" for one
// with the date. A stamp is only recognised when every field is in range,
// so a malformed stamp stays in the text and fails the comparison.
#ifndef TVX_TESTS_SUPPORT_LOG_STAMPS_H
#define TVX_TESTS_SUPPORT_LOG_STAMPS_H

#include <string>

namespace tvxtest {

std::string WithoutStamps(const std::string& text);

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_LOG_STAMPS_H
