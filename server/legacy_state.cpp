// Reading and retiring the old per-record state files (see legacy_state.h).
// The parsers are those the files were written for: a record is accepted
// only whole, with every line ending in LF.
#include "server/legacy_state.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/durable_file.h"

namespace tvxserver {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFirstUserId = 0x1001;
constexpr size_t kRecordLimit = 4096;  // no record of ours comes near this
constexpr size_t kTicketKeySize = 32;

// What the old layout consists of, in the order it is moved aside.
constexpr const char* kLegacyNames[] = {"users", "units", "ticket.key"};

// key=value lines into a map; false on any line that is not of that form.
bool ParseRecord(std::string_view text, std::map<std::string, std::string>* fields) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // torn: every line ends in LF
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    (*fields)[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return true;
}

template <typename T>
bool ParseNumber(const std::map<std::string, std::string>& fields, const char* key, T* value,
                 int base = 10) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second.empty()) return false;
  const char* first = it->second.data();
  const char* last = first + it->second.size();
  auto [ptr, ec] = std::from_chars(first, last, *value, base);
  return ec == std::errc() && ptr == last;
}

bool ParseUser(std::string_view text, UserRecord* u) {
  std::map<std::string, std::string> f;
  return ParseRecord(text, &f) && ParseNumber(f, "id", &u->id, 16) &&
         ParseNumber(f, "issued_at", &u->issued_at);
}

bool ParseUnit(std::string_view text, UnitRecord* u) {
  std::map<std::string, std::string> f;
  if (!ParseRecord(text, &f)) return false;
  if (!ParseNumber(f, "id", &u->id, 16) || !ParseNumber(f, "user", &u->user_id, 16) ||
      !ParseNumber(f, "machine", &u->machine_id) || !ParseNumber(f, "core", &u->core_number) ||
      !ParseNumber(f, "issued_at", &u->issued_at) ||
      !ParseNumber(f, "deadline_at", &u->deadline_at) ||
      !ParseNumber(f, "result_size", &u->result_size) ||
      !ParseNumber(f, "accepted_at", &u->accepted_at) ||
      !ParseNumber(f, "accepted_via", &u->accepted_via)) {
    return false;
  }
  auto digest = f.find("digest");
  auto state = f.find("state");
  if (digest == f.end() || state == f.end()) return false;
  u->digest = digest->second;
  if (state->second == "accepted") {
    u->state = UnitState::kAccepted;
  } else if (state->second == "issued") {
    u->state = UnitState::kIssued;
  } else {
    return false;
  }
  return true;
}

// The temporaries an interrupted durable write leaves beside a record
// (durable_file.h): unfinished writes, never state.
constexpr std::string_view kTempMark = ".tmp-";

// The record files of one old directory. A directory that is missing holds
// no records; one that is there but cannot be listed whole stops the
// import, since importing part of it would mark the rest as never issued.
bool ListRecords(const std::string& where, const char* subdir, std::vector<std::string>* names,
                 std::string* error) {
  names->clear();
  std::error_code ec;
  if (fs::symlink_status(where, ec).type() == fs::file_type::not_found) return true;
  fs::directory_iterator it;
  if (!ec) it = fs::directory_iterator(where, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.find(kTempMark) != std::string::npos) continue;
    names->push_back(std::move(name));
  }
  if (ec) {
    *error = std::string("cannot list the old state directory ") + subdir + ": " + ec.message();
    return false;
  }
  return true;
}

template <typename Record, typename Parse, typename Keep>
bool LoadRecords(const std::string& dir, const char* subdir, const char* what, Parse parse,
                 Keep keep, std::string* error) {
  const std::string where = dir + "/" + subdir;
  std::vector<std::string> names;
  if (!ListRecords(where, subdir, &names, error)) return false;
  for (const std::string& name : names) {
    std::string text;
    Record record;
    if (!ReadSmallFile(where + "/" + name, kRecordLimit, &text) || !parse(text, &record)) {
      *error = std::string("unreadable ") + what + " record " + subdir + "/" + name;
      return false;
    }
    keep(record);
  }
  return true;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool HasLegacyState(const std::string& dir) {
  for (const char* name : kLegacyNames) {
    if (Exists(dir + "/" + name)) return true;
  }
  return false;
}

bool ReadLegacyState(const std::string& dir, ImportedState* state, std::string* error) {
  *state = ImportedState{};
  std::string key;
  // The old server made a fresh key whenever its file was missing or short,
  // so such a file is no key at all.
  if (ReadSmallFile(dir + "/ticket.key", kTicketKeySize, &key) && key.size() == kTicketKeySize) {
    state->ticket_key = key;
  }
  state->next_user = kFirstUserId;
  state->next_unit = 1;
  auto keep_user = [state](const UserRecord& user) {
    state->users.push_back(user);
    if (user.id >= state->next_user) state->next_user = user.id + 1;
  };
  auto keep_unit = [state](const UnitRecord& unit) {
    state->units.push_back(unit);
    if (unit.id >= state->next_unit) state->next_unit = unit.id + 1;
  };
  return LoadRecords<UserRecord>(dir, "users", "user", ParseUser, keep_user, error) &&
         LoadRecords<UnitRecord>(dir, "units", "unit", ParseUnit, keep_unit, error);
}

bool MoveLegacyStateAside(const std::string& dir, std::string* error) {
  const std::string aside = dir + "/" + kLegacyDir;
  if (!EnsureDirectory(aside, error)) return false;
  for (const char* name : kLegacyNames) {
    const std::string from = dir + "/" + name;
    if (!Exists(from)) continue;
    const std::string to = aside + "/" + name;
    std::error_code ec;
    if (Exists(to)) {
      *error = "cannot move " + from + " aside: " + to + " exists already";
      return false;
    }
    fs::rename(from, to, ec);
    if (ec) {
      *error = "cannot move " + from + " aside: " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace tvxserver
