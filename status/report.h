// The two forms tvx5-status prints: an aligned table with one line per
// instance for people, and one JSON array for scripts.
#ifndef TVX_STATUS_REPORT_H
#define TVX_STATUS_REPORT_H

#include <string>
#include <vector>

#include "status/instance.h"

std::string FormatTable(const std::vector<InstanceStatus>& instances);
std::string FormatJson(const std::vector<InstanceStatus>& instances);

#endif  // TVX_STATUS_REPORT_H
