// Printing instance records. The table pads every column to its widest
// entry; the last column (the log line) is left as long as it is. Text
// that came from an instance's files is shown with control characters
// replaced, so a log line cannot move the terminal's cursor or colours;
// JSON escapes them instead and keeps only valid UTF-8.
#include "status/report.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

std::string Duration(int64_t seconds) {
  if (seconds < 0) return "-";
  const int64_t minutes = seconds / 60;
  char text[48];
  if (minutes >= 24 * 60) {
    std::snprintf(text, sizeof text, "%" PRId64 "d%02" PRId64 "h", minutes / (24 * 60), minutes / 60 % 24);
  } else if (minutes >= 60) {
    std::snprintf(text, sizeof text, "%" PRId64 "h%02" PRId64 "m", minutes / 60, minutes % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 "m", minutes);
  }
  return text;
}

// UTC calendar date of a stored time, "YYYY-MM-DD HH:MM" or, for JSON,
// "YYYY-MM-DDTHH:MM:SSZ".
std::string Date(v3Time time, bool iso) {
  v3Date date{};
  v3TimeToDate(&date, &time);
  char text[64];
  if (iso) {
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ", date.year, date.month + 1,
                  date.day + 1, date.hour, date.minute, date.second);
  } else {
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02u %02u:%02u", date.year, date.month + 1,
                  date.day + 1, date.hour, date.minute);
  }
  return text;
}

std::string UnitLabel(const InstanceStatus& s) {
  if (!s.has_unit) return "-";
  char slot[8];
  std::snprintf(slot, sizeof slot, "%02u ", s.slot);
  const std::string& name = s.unit_name.empty() ? s.core_name : s.unit_name;
  return slot + (name.empty() ? std::string("?") : Printable(name));
}

std::string ProgressLabel(const InstanceStatus& s) {
  if (!s.has_unit) return "-";
  if (s.unit_done) return "done";
  if (s.progress < 0) return "?";
  return std::to_string(s.progress) + "%";
}

std::vector<std::string> Row(const InstanceStatus& s) {
  const std::string dir = Printable(s.dir);
  if (!s.error.empty()) return {dir, s.error};
  return {dir,
          std::to_string(s.machine_id),
          s.running ? "running " + std::to_string(s.pid) : "stopped",
          UnitLabel(s),
          ProgressLabel(s),
          s.has_unit ? Duration(s.run_seconds) : "-",
          s.has_deadline ? Date(s.deadline, false) : "-",
          std::to_string(s.results_waiting),
          s.has_log_line ? Printable(s.log_line) : "-"};
}

// A JSON string: quotes, backslashes and control characters escaped, valid
// UTF-8 kept, any other byte replaced by U+FFFD.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      // Lead byte, then the count of continuation bytes and the smallest
      // value that needs this length (shorter forms are not valid).
      size_t more = 0;
      uint32_t value = 0;
      uint32_t least = 0;
      if (byte >= 0xc2 && byte <= 0xdf) {
        more = 1, value = byte & 0x1f, least = 0x80;
      } else if (byte >= 0xe0 && byte <= 0xef) {
        more = 2, value = byte & 0x0f, least = 0x800;
      } else if (byte >= 0xf0 && byte <= 0xf4) {
        more = 3, value = byte & 0x07, least = 0x10000;
      }
      bool valid = more > 0 && i + more < text.size();
      for (size_t k = 1; valid && k <= more; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) valid = false;
        value = value << 6 | (next & 0x3f);
      }
      if (valid && (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))) valid = false;
      if (valid) {
        out.append(text, i, more + 1);
        i += more + 1;
      } else {
        out += "\xef\xbf\xbd";
        ++i;
      }
    }
  }
  return out + "\"";
}

std::string JsonNumberOrNull(bool known, int64_t value) { return known ? std::to_string(value) : "null"; }

std::string JsonObject(const InstanceStatus& s) {
  std::string out = "{\"dir\":" + JsonString(s.dir);
  if (!s.error.empty()) return out + ",\"error\":" + JsonString(s.error) + "}";
  out += ",\"machine_id\":" + std::to_string(s.machine_id);
  out += ",\"running\":" + std::string(s.running ? "true" : "false");
  out += ",\"pid\":" + JsonNumberOrNull(s.guard_found && s.pid != 0, static_cast<int64_t>(s.pid));
  out += ",\"slot\":" + JsonNumberOrNull(s.has_unit, s.slot);
  out += ",\"unit\":" + (s.has_unit && !s.unit_name.empty() ? JsonString(s.unit_name) : "null");
  out += ",\"core\":" + (s.has_unit ? JsonString(s.core_name) : "null");
  out += ",\"state\":" + std::string(!s.has_unit ? "null" : s.unit_done ? "\"done\"" : "\"working\"");
  out += ",\"progress\":" + JsonNumberOrNull(s.has_unit && s.progress >= 0, s.progress);
  out += ",\"run_seconds\":" + JsonNumberOrNull(s.has_unit && s.run_seconds >= 0, s.run_seconds);
  out += ",\"deadline\":" + (s.has_deadline ? JsonString(Date(s.deadline, true)) : "null");
  out += ",\"results_waiting\":" + std::to_string(s.results_waiting);
  out += ",\"last_log_line\":" + (s.has_log_line ? JsonString(s.log_line) : "null");
  return out + "}";
}

}  // namespace

std::string FormatTable(const std::vector<InstanceStatus>& instances) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"DIR", "ID", "STATE", "UNIT", "PROGRESS", "RUN", "DEADLINE", "WAITING", "LAST LOG LINE"});
  for (const InstanceStatus& s : instances) rows.push_back(Row(s));
  // An error row's message spans the columns after the directory, so it
  // does not widen them.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    if (row.size() != widths.size()) {
      if (row[0].size() > widths[0]) widths[0] = row[0].size();
      continue;
    }
    for (size_t c = 0; c < row.size(); ++c) {
      if (row[c].size() > widths[c]) widths[c] = row[c].size();
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      if (c + 1 < row.size()) out += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string FormatJson(const std::vector<InstanceStatus>& instances) {
  std::string out = "[";
  for (size_t i = 0; i < instances.size(); ++i) {
    if (i > 0) out += ",\n ";
    out += JsonObject(instances[i]);
  }
  return out + "]\n";
}
