// tvx5-status: one line per client instance, read from the instances' own
// files. It never writes them and takes no lock longer than one read, so it
// is safe beside running clients.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/v3.h"
#include "local/options.h"
#include "status/instance.h"
#include "status/report.h"

namespace {

// Turns the command line into a list of directories and one StatusOptions, reads each directory
// through ReadInstance and prints all the records together as a table or as JSON. Directories
// named by the user keep their given order; without them ListInstances fills the list, sorted by
// InstanceOrder. The clock is read once before the loop, so every run time is measured against the
// same moment. An unreadable directory still gets its record and does not stop the others.
constexpr const char kInstancesRoot[] = "/var/lib/tvx5";

constexpr const char kUsage[] =
    "Usage: tvx5-status [OPTION]... [DIR]...\n"
    "Shows the state of client instances, one line each: machine ID, whether\n"
    "the client runs, the current unit with its progress, run time and\n"
    "deadline, the results waiting to be sent and the last log line.\n"
    "Without DIR, every instance under /var/lib/tvx5 is shown.\n"
    "\n"
    "  --json            one JSON array instead of the table\n"
    "  --guard-dir DIR   where the machine-ID guard files are (default /tmp/tvx/)\n"
    "  --help            this text\n"
    "  --version         the version\n"
    "\n"
    "Exit status: 0 when at least one instance could be read, 1 when none\n"
    "could, 2 for a wrong command line.\n";

constexpr int kSomeRead = 0;
constexpr int kNoneRead = 1;
constexpr int kBadCommandLine = 2;

// Writes by length and not as a format string, so the percent signs of the progress column come
// out unchanged.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The limit of 18 digits keeps the value within long long, so std::stoll in InstanceOrder cannot
// throw. A longer run of digits sorts as an ordinary name.
bool AllDigits(const std::string& s) {
  return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Instance directories are named by machine ID: numbers first, 2 before
// 10, then any other names in byte order.
bool InstanceOrder(const std::string& a, const std::string& b) {
  const bool a_number = AllDigits(a);
  const bool b_number = AllDigits(b);
  if (a_number != b_number) return a_number;
  if (a_number) {
    const long long x = std::stoll(a);
    const long long y = std::stoll(b);
    // Equal numbers fall through to byte order, so "07" and "7" still have a fixed order: "07"
    // first.
    if (x != y) return x < y;
  }
  return a < b;
}

// The subdirectories of the root; false when the root cannot be listed.
bool ListInstances(const std::string& root, std::vector<std::string>* dirs) {
  v3Dir dir{};
  if (v3DirOpen(&dir, root.c_str(), V3_DIR_OPEN) != kV3FileOk) return false;
  std::vector<std::string> names;
  char name[kV3PathMax];
  while (v3DirNext(&dir, name) == kV3FileOk) {
    const std::string path = root + "/" + name;
    v3PathInfo info{};
    // An entry that cannot be examined is passed over like a plain file; it does not fail the
    // listing.
    if (v3PathLinkInfo(&info, path.c_str()) == kV3FileOk && info.kind == V3_PATH_DIR) names.push_back(name);
  }
  v3DirClose(&dir);
  std::sort(names.begin(), names.end(), InstanceOrder);
  for (const std::string& n : names) dirs->push_back(root + "/" + n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  StatusOptions options;
  bool json = false;
  std::vector<std::string> dirs;
  bool only_dirs = false;  // after "--" every word is a directory
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // The empty test comes before word[0], so an empty word counts as a directory. A lone "-" goes
    // on to be refused as an unknown option.
    if (only_dirs || word.empty() || word[0] != '-') {
      dirs.push_back(word);
    } else if (word == "--") {
      only_dirs = true;
    } else if (word == "--json") {
      json = true;
    } else if (word == "--guard-dir") {
      // Only a missing or empty value is refused: "--guard-dir --json" takes "--json" as the
      // directory.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "tvx5-status: --guard-dir needs a directory\n");
        return kBadCommandLine;
      }
      options.guard_dir = argv[++i];
    } else if (word == "--help" || word == "-h") {
      Print(kUsage);
      return kSomeRead;
    } else if (word == "--version") {
      std::printf("tvx5-status %s\n", kClientVersion);
      return kSomeRead;
    } else {
      std::fprintf(stderr, "tvx5-status: unknown option %s (tvx5-status --help lists the options)\n", argv[i]);
      return kBadCommandLine;
    }
  }
  // The root is listed only when no directory was named, so named directories work even if the
  // root is absent.
  if (dirs.empty() && !ListInstances(kInstancesRoot, &dirs)) {
    std::fprintf(stderr, "tvx5-status: cannot list %s\n", kInstancesRoot);
    return kNoneRead;
  }
  if (dirs.empty()) {
    std::fprintf(stderr, "tvx5-status: no instances under %s\n", kInstancesRoot);
    return kNoneRead;
  }

  v3Time now{};
  v3TimeNow(&now);
  options.now_seconds = now.seconds;
  std::vector<InstanceStatus> instances;
  bool any_read = false;
  for (const std::string& dir : dirs) {
    instances.push_back(ReadInstance(dir, options));
    // One readable instance is enough for exit status 0, whatever the other directories gave.
    if (instances.back().error.empty()) any_read = true;
  }
  Print(json ? FormatJson(instances) : FormatTable(instances));
  return any_read ? kSomeRead : kNoneRead;
}
