// The server's durable state (see state_store.h). Records are small
// "key=value" text files under users/ and units/, named by their ID in
// hexadecimal; the ticket key is ticket.key.
#include "server/state_store.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <sstream>
#include <string_view>

#include "server/durable_file.h"

namespace tvxserver {
namespace {

constexpr uint64_t kFirstUserId = 0x1001;
constexpr size_t kRecordLimit = 4096;  // no record of ours comes near this
constexpr size_t kTicketKeySize = 32;

std::string Hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIX64, v);
  return text;
}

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

std::string FormatUser(const UserRecord& u) {
  std::ostringstream out;
  out << "id=" << Hex16(u.id) << "\nissued_at=" << u.issued_at << "\n";
  return out.str();
}

bool ParseUser(std::string_view text, UserRecord* u) {
  std::map<std::string, std::string> f;
  return ParseRecord(text, &f) && ParseNumber(f, "id", &u->id, 16) &&
         ParseNumber(f, "issued_at", &u->issued_at);
}

std::string FormatUnit(const UnitRecord& u) {
  std::ostringstream out;
  out << "id=" << Hex16(u.id) << "\nuser=" << Hex16(u.user_id) << "\nmachine=" << u.machine_id
      << "\ncore=" << u.core_number << "\nissued_at=" << u.issued_at
      << "\ndeadline_at=" << u.deadline_at << "\ndigest=" << u.digest
      << "\nresult_size=" << u.result_size
      << "\nstate=" << (u.state == UnitState::kAccepted ? "accepted" : "issued")
      << "\naccepted_at=" << u.accepted_at << "\naccepted_via=" << u.accepted_via << "\n";
  return out.str();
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

// Reads every record file of dir/subdir. A record that cannot be read
// stops the start: serving on without it would hand out its IDs again or
// forget a result that was acknowledged.
template <typename Record, typename Parse, typename Keep>
bool LoadRecords(const std::string& dir, const char* subdir, const char* what, Parse parse,
                 Keep keep, std::string* error) {
  const std::string where = dir + "/" + subdir;
  for (const std::string& name : ListFiles(where)) {
    std::string text;
    Record record;
    if (!ReadSmallFile(where + "/" + name, kRecordLimit, &text) || !parse(text, &record)) {
      if (error) *error = std::string("unreadable ") + what + " record " + subdir + "/" + name;
      return false;
    }
    keep(record);
  }
  return true;
}

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out->append(esc);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

}  // namespace

bool StateStore::Open(const std::string& dir, std::string* error) {
  dir_ = dir;
  if (!EnsureDirectory(dir_ + "/users", error) || !EnsureDirectory(dir_ + "/units", error)) {
    return false;
  }
  std::string key;
  if (ReadSmallFile(dir_ + "/ticket.key", kTicketKeySize, &key) && key.size() == kTicketKeySize) {
    ticket_key_ = key;
  } else {
    std::random_device device;
    key.clear();
    for (size_t i = 0; i < kTicketKeySize; ++i) key.push_back(static_cast<char>(device() & 0xFF));
    if (!WriteFileDurably(dir_, "ticket.key", key, error)) return false;
    ticket_key_ = key;
  }

  next_user_ = kFirstUserId;
  auto keep_user = [this](const UserRecord& user) {
    users_[user.id] = user;
    if (user.id >= next_user_) next_user_ = user.id + 1;
  };
  auto keep_unit = [this](const UnitRecord& unit) {
    units_[unit.id] = unit;
    by_digest_[unit.digest] = unit.id;
    if (unit.id >= next_unit_) next_unit_ = unit.id + 1;
  };
  return LoadRecords<UserRecord>(dir_, "users", "user", ParseUser, keep_user, error) &&
         LoadRecords<UnitRecord>(dir_, "units", "unit", ParseUnit, keep_unit, error);
}

std::optional<uint64_t> StateStore::IssueUser(int64_t now) {
  UserRecord user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user.id = next_user_++;
  }
  user.issued_at = now;
  if (!WriteFileDurably(dir_ + "/users", Hex16(user.id), FormatUser(user), nullptr)) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  users_[user.id] = user;
  return user.id;
}

uint64_t StateStore::ReserveUnitId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_unit_++;
}

bool StateStore::WriteUnit(const UnitRecord& unit) {
  return WriteFileDurably(dir_ + "/units", Hex16(unit.id), FormatUnit(unit), nullptr);
}

bool StateStore::AddUnit(const UnitRecord& unit) {
  if (!WriteUnit(unit)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  units_[unit.id] = unit;
  by_digest_[unit.digest] = unit.id;
  return true;
}

std::optional<UnitRecord> StateStore::FindUnitByDigest(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_digest_.find(digest);
  if (it == by_digest_.end()) return std::nullopt;
  return units_.at(it->second);
}

bool StateStore::DigestKnown(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_digest_.count(digest) != 0;
}

bool StateStore::UserKnown(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_.count(id) != 0;
}

std::optional<UnitRecord> StateStore::FindUnit(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = units_.find(id);
  if (it == units_.end()) return std::nullopt;
  return it->second;
}

AcceptOutcome StateStore::Accept(uint64_t id, int64_t now, uint32_t via) {
  UnitRecord updated;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = units_.find(id);
    if (it == units_.end()) return AcceptOutcome::kUnknown;
    if (it->second.state == UnitState::kAccepted || accepting_.count(id) != 0) {
      return AcceptOutcome::kDuplicate;
    }
    accepting_.insert(id);
    updated = it->second;
  }
  updated.state = UnitState::kAccepted;
  updated.accepted_at = now;
  updated.accepted_via = via;
  bool stored = WriteUnit(updated);
  std::lock_guard<std::mutex> lock(mutex_);
  accepting_.erase(id);
  if (!stored) return AcceptOutcome::kStoreFailed;
  units_[id] = updated;
  return AcceptOutcome::kAccepted;
}

std::string StateStore::StatusJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  struct Counts {
    uint64_t issued = 0;
    uint64_t accepted = 0;
    bool registered = false;
  };
  std::map<uint64_t, Counts> per_user;
  for (const auto& [id, user] : users_) per_user[id].registered = true;
  uint64_t accepted_total = 0;
  for (const auto& [id, unit] : units_) {
    Counts& c = per_user[unit.user_id];
    ++c.issued;
    if (unit.state == UnitState::kAccepted) {
      ++c.accepted;
      ++accepted_total;
    }
  }

  std::string out = "{\"users_issued\":" + std::to_string(users_.size()) +
                    ",\"units_issued\":" + std::to_string(units_.size()) +
                    ",\"results_accepted\":" + std::to_string(accepted_total) + ",\"users\":[";
  bool first = true;
  for (const auto& [id, c] : per_user) {
    if (!first) out += ",";
    first = false;
    out += "{\"id\":";
    AppendJsonString(&out, Hex16(id));
    out += ",\"registered\":" + std::string(c.registered ? "true" : "false") +
           ",\"units_issued\":" + std::to_string(c.issued) +
           ",\"results_accepted\":" + std::to_string(c.accepted) + "}";
  }
  out += "],\"units\":[";
  first = true;
  for (const auto& [id, u] : units_) {
    if (!first) out += ",";
    first = false;
    out += "{\"id\":" + std::to_string(u.id) + ",\"user\":";
    AppendJsonString(&out, Hex16(u.user_id));
    out += ",\"machine\":" + std::to_string(u.machine_id) +
           ",\"core\":" + std::to_string(u.core_number) +
           ",\"issued_at\":" + std::to_string(u.issued_at) +
           ",\"deadline_at\":" + std::to_string(u.deadline_at) + ",\"digest\":";
    AppendJsonString(&out, u.digest);
    out += ",\"result_size\":" + std::to_string(u.result_size) + ",\"state\":";
    AppendJsonString(&out, u.state == UnitState::kAccepted ? "accepted" : "issued");
    if (u.state == UnitState::kAccepted) {
      out += ",\"accepted_at\":" + std::to_string(u.accepted_at) +
             ",\"accepted_via\":" + std::to_string(u.accepted_via);
    }
    out += "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace tvxserver
