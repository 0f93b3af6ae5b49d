// The usage screen of tvx5 as the volunteer sees it, written out in full so
// that tests compare the client's output against an independent copy.
#ifndef TVX_TESTS_SUPPORT_USAGE_TEXT_H
#define TVX_TESTS_SUPPORT_USAGE_TEXT_H

#include <string>

namespace tvxtest {

std::string UsageText(const std::string& program_name);

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_USAGE_TEXT_H
