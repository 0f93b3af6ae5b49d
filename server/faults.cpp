// Parsing and matching of fault rules (see faults.h).
#include "server/faults.h"

#include <array>
#include <charconv>
#include <fstream>

namespace tvxserver {
namespace {

// Turns text rules into a fault plan and picks the fault for each request. AddRule splits a line
// into words, checks them against the fault table and appends the rule only when every check has
// passed; LoadFile feeds it a file line by line. Pick walks the rules in the order they were added
// and raises counters stored inside them, so it shares a mutex with the append.
enum class Argument { kNone, kOptional, kRequired };

struct FaultRow {
  FaultKind kind;
  std::string_view name;
  Argument argument;
};
// kNone has no row, so a rule cannot ask for it by name and FaultName falls through to its final
// return.
constexpr std::array<FaultRow, 10> kFaults{{
    {FaultKind::kClose, "close", Argument::kNone},
    {FaultKind::kStall, "stall", Argument::kRequired},
    {FaultKind::kWrongAnswer, "wrong-answer", Argument::kNone},
    {FaultKind::kStatus, "status", Argument::kRequired},
    {FaultKind::kCrlf, "crlf", Argument::kNone},
    {FaultKind::kChunked, "chunked", Argument::kOptional},
    {FaultKind::kHttp10, "http10", Argument::kNone},
    {FaultKind::kNoHead, "no-head", Argument::kNone},
    {FaultKind::kShort, "short", Argument::kOptional},
    {FaultKind::kType, "type", Argument::kRequired},
}};

// The whole text must be digits that fit 64 bits: "12x", "+5" and "-1" are all refused.
bool ParseU64(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The words are views into the line and last only as long as its text. A carriage return counts as
// a blank, so files with CR LF line ends parse alike.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::string_view FaultName(FaultKind kind) {
  for (const FaultRow& row : kFaults) {
    if (row.kind == kind) return row.name;
  }
  return "none";
}

bool FaultPlan::AddRule(std::string_view line, std::string* error) {
  // The comment is cut before splitting, even inside a word: "work 1 close#x" is read as "work 1
  // close".
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> words = Words(line);
  if (words.empty()) return true;
  auto fail = [&](const std::string& why) {
    if (error) *error = "fault rule \"" + std::string(line) + "\": " + why;
    return false;
  };
  if (words.size() < 3 || words.size() > 4) return fail("expected KIND OCCURRENCE FAULT [ARGUMENT]");

  Rule rule;
  std::string_view kind = words[0];
  // "work@primary" is split into role primary and kind "work"; without "@" the role stays unset
  // and matches either port.
  if (size_t at = kind.find('@'); at != std::string_view::npos) {
    std::string_view role = kind.substr(at + 1);
    if (role == "primary") {
      rule.role = PortRole::kPrimary;
    } else if (role == "secondary") {
      rule.role = PortRole::kSecondary;
    } else {
      return fail("unknown port \"" + std::string(role) + "\"");
    }
    kind = kind.substr(0, at);
  }
  if (kind != "any") {
    rule.kind = KindFromName(kind);
    if (!rule.kind) return fail("unknown request kind \"" + std::string(kind) + "\"");
  }
  // "*" leaves the occurrence at 0, which Pick reads as every request. A written 0 is refused so
  // that it cannot take on that meaning.
  if (words[1] != "*" && (!ParseU64(words[1], &rule.occurrence) || rule.occurrence == 0)) {
    return fail("occurrence must be a number from 1 or \"*\"");
  }

  const FaultRow* row = nullptr;
  for (const FaultRow& candidate : kFaults) {
    if (candidate.name == words[2]) row = &candidate;
  }
  if (row == nullptr) return fail("unknown fault \"" + std::string(words[2]) + "\"");
  rule.fault.kind = row->kind;
  if (words.size() == 4) {
    uint64_t argument = 0;
    if (row->argument == Argument::kNone) return fail("this fault takes no argument");
    if (!ParseU64(words[3], &argument) || argument > UINT32_MAX) return fail("bad argument");
    rule.fault.argument = static_cast<uint32_t>(argument);
  } else if (row->argument == Argument::kRequired) {
    return fail("this fault needs an argument");
  }
  if (rule.fault.kind == FaultKind::kStatus &&
      (rule.fault.argument < 100 || rule.fault.argument > 999)) {
    return fail("an HTTP status has three digits");
  }

  // Everything above works on locals, so the lock is needed only for the append.
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(rule);
  return true;
}

bool FaultPlan::LoadFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read fault file " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Loading ends at the first bad line, but rules from the lines before it stay in the plan.
    if (!AddRule(line, error)) return false;
  }
  return true;
}

Fault FaultPlan::Pick(RequestKind kind, PortRole role) {
  std::lock_guard<std::mutex> lock(mutex_);
  Fault chosen;
  for (Rule& rule : rules_) {
    if (rule.kind && *rule.kind != kind) continue;
    if (rule.role && *rule.role != role) continue;
    // Counted before the comparison, so the first match is number 1. With "work 2 close" and "any
    // 1 stall 500", the first work request stalls and the second is closed.
    ++rule.seen;
    bool fires = rule.occurrence == 0 || rule.occurrence == rule.seen;
    // The first rule that fires wins. The loop goes on so that later rules still count the
    // request, and a numbered rule that loses here does not get its turn back.
    if (fires && chosen.kind == FaultKind::kNone) chosen = rule.fault;
  }
  return chosen;
}

}  // namespace tvxserver
