// The state facade (see state_store.h): the backend is the SQLite database
// in the state directory, or the PostgreSQL database a URL names; the files
// of an older server are imported into it on the first start.
#include "server/state_store.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string_view>
#include <system_error>

#include "server/db_url.h"
#include "server/durable_file.h"
#include "server/group_commit.h"
#include "server/legacy_state.h"
#include "server/metrics.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"
#include "server/storage.h"

namespace tvxserver {
namespace {

// The key's length in bytes. FreshTicketKey draws exactly this many, and since a drawn byte may be
// zero, the key has to be handled by its size, not as a C string.
constexpr size_t kTicketKeySize = 32;

// Label values of tvx_store_seconds, indexed by StateStore::Op.
constexpr const char* kOpNames[] = {"issue_user",  "user_known",          "add_unit",
                                    "find_unit",   "find_unit_by_digest", "digest_known",
                                    "accept",      "status",              "count_expired"};
// Open reads kOpNames[i] for every i below kCount, so an operation added to the enum without a
// label stops the build instead of reading past the table. Only the count is checked: the order
// must be kept in step with the enum by hand.
static_assert(std::size(kOpNames) == static_cast<size_t>(StateStore::Op::kCount));

// Times one operation into its histogram (when there is one).
class Timed {
 public:
  explicit Timed(Histogram* h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  // The time is reported on destruction, so every return taken after the timer was made is
  // measured, failures included. The steady clock keeps a change of the system time out of the
  // figure.
  ~Timed() {
    if (h_ != nullptr) {
      h_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
  }
  // A copy would report the same operation a second time when it is destroyed.
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Histogram* h_;
  std::chrono::steady_clock::time_point start_;
};

std::string Hex16(uint64_t v) {
  // Sixteen digits and the terminating NUL. 255 gives 00000000000000FF; the padding makes text
  // order equal to numeric order.
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIX64, v);
  return text;
}

// Bytes from 0x20 up, other than the quote and the backslash, pass unchanged, so s must already be
// UTF-8 for the output to be valid JSON. The comparison is made on an unsigned char because a
// plain char may be signed, and a byte such as 0xC3 would then count as a control character.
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

std::string FreshTicketKey() {
  std::random_device device;
  std::string key;
  for (size_t i = 0; i < kTicketKeySize; ++i) key.push_back(static_cast<char>(device() & 0xFF));
  return key;
}

}  // namespace

StateStore::StateStore() = default;
StateStore::~StateStore() = default;

// The order matters: the backend first, then the older files, then the ticket key, and the writer
// last. A failure at a later step returns false with storage_ already set, so the return value
// alone says whether the store is ready.
bool StateStore::Open(const StoreLocation& where, std::string* error, Metrics* metrics) {
  const std::string& dir = where.state_dir;
  if (!where.db_url.empty()) {
    // A URL of another kind stops the start instead of falling back to SQLite, which would quietly
    // begin a separate state.
    if (!IsPostgresUrl(where.db_url)) {
      *error = "unknown database " + MaskedDbUrl(where.db_url) +
               ": the URL starts postgresql:// or postgres://";
      return false;
    }
    // With a URL the state directory is neither created nor required: dir may be empty, and then
    // the search for older files below is skipped.
    storage_ = OpenPostgresStore(where.db_url, error);
    if (!storage_) return false;
  } else if (!OpenStateDirectory(dir, error)) {
    return false;
  }

  // An older server's files: imported once, in one transaction, then moved
  // aside. A start that stopped between the two finds the import marked
  // done and only finishes the move.
  if (!dir.empty() && HasLegacyState(dir)) {
    // kMissing means the import is still to be done, kFound that only the move is left. A failed
    // read can be taken for neither: one guess could import the files twice, the other move them
    // aside unread.
    ReadOutcome imported = storage_->Imported();
    if (imported == ReadOutcome::kFailed) {
      if (where.db_url.empty()) {
        *error = "cannot read the state database in " + dir;
      } else {
        *error = "cannot read whether " + MaskedDbUrl(where.db_url) + " holds the state files in " +
                 dir + " already";
      }
      return false;
    }
    // A shared database is marked imported once for all its processes,
    // so the mark alone cannot tell this directory's import, cut short
    // before its files were moved, from another directory's: the files
    // of a second old server would be moved aside unread, and the units
    // it handed out lost. Before a shared import begins, the directory
    // gets the place its files go to; a mark without that place here is
    // another directory's.
    const bool shared = !where.db_url.empty();
    // symlink_status does not follow links, so even a dangling link under this name counts as
    // present. The error_code form does not throw on a file system error; a status that
    // permissions keep from being read makes exists() false, and the start is refused.
    const std::string aside = dir + "/" + kLegacyDir;
    std::error_code ec;
    if (shared && imported == ReadOutcome::kFound &&
        !std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) {
      *error = MaskedDbUrl(where.db_url) +
               " holds another directory's state files already; those in " + dir +
               " were never imported into it: import them into a database of their own, or move"
               " them out of " + dir + " to start without them";
      return false;
    }
    if (imported == ReadOutcome::kMissing) {
      ImportedState old;
      if (!ReadLegacyState(dir, &old, error)) return false;
      // This comes before Import on purpose. If the process stops after the import is committed
      // but before the move, the next start finds both the mark and this directory and goes on to
      // the move. Made afterwards, the directory could be absent at that moment, and the check
      // above would take the mark for another directory's.
      if (shared && !EnsureDirectory(aside, error)) return false;
      if (!storage_->Import(old, error)) return false;
    }
    // Reached after a fresh import and also when an earlier start had already imported; in the
    // second case nothing is read from the files again.
    if (!MoveLegacyStateAside(dir, error)) return false;
  }
  // A new key is generated at every start but only offered: ticket_key_ takes what the storage
  // hands back, which need not be this one.
  if (!storage_->EnsureTicketKey(FreshTicketKey(), &ticket_key_, error)) return false;

  if (metrics != nullptr) {
    for (size_t i = 0; i < static_cast<size_t>(Op::kCount); ++i) {
      // Each histogram is looked up once here and its address kept, so an operation needs no
      // lookup by label. The metrics object therefore has to outlive this store.
      op_seconds_[i] = &metrics->HistogramFor("tvx_store_seconds", "Storage operations by kind.",
                                              {{"op", kOpNames[i]}});
    }
  }
  // The methods that change state test writer_, so they refuse to work until all the steps above
  // have succeeded. The writer works on *storage_ by reference, so storage_ must not be replaced
  // while it exists.
  writer_ = std::make_unique<GroupCommit>(*storage_, metrics);
  return true;
}

// Used only without a database URL. On success storage_ is set; on failure it is null and *error
// has the reason.
bool StateStore::OpenStateDirectory(const std::string& dir, std::string* error) {
  if (!EnsureDirectory(dir, error)) return false;
  // A directory whose old files were imported has had a database: when it
  // is gone (removed by mistake, left out of a restore), a new empty one
  // would hand out every user ID again. The operator decides: restore it,
  // or move the old files back to import them once more.
  const std::string db = dir + "/" + kSqliteFileName;
  std::error_code ec;
  // Only a definite not_found counts as a missing database. A status that cannot be read for
  // another reason goes on to OpenSqliteStore, which reports what is wrong.
  if (std::filesystem::symlink_status(db, ec).type() == std::filesystem::file_type::not_found &&
      std::filesystem::exists(std::filesystem::symlink_status(dir + "/" + kLegacyDir, ec))) {
    *error = "the state database " + db + " is missing, yet " + dir + "/" + kLegacyDir +
             " shows that it held the state: restore it, or move the old files back to import them"
             " again";
    return false;
  }
  storage_ = OpenSqliteStore(db, error);
  return storage_ != nullptr;
}

bool StateStore::Probe(std::string* why) const {
  if (!storage_) {
    *why = "no state store";
    return false;
  }
  return storage_->Probe(why);
}

std::optional<uint64_t> StateStore::IssueUser(int64_t now) {
  if (!writer_) return std::nullopt;
  // Started after the check for a writer, so calls refused there leave no sample; the time covers
  // both reserving the number and waiting for the commit.
  Timed timed(Timer(Op::kIssueUser));
  StoreChange change;
  change.kind = StoreChange::Kind::kAddUser;
  change.user.id = storage_->ReserveUserId();
  if (change.user.id == 0) return std::nullopt;  // no number could be had
  change.user.issued_at = now;
  // The ID is handed out only once its record has been applied, so no caller holds an ID from here
  // that the store failed to record.
  if (writer_->Apply(&change) != ChangeOutcome::kApplied) return std::nullopt;
  return change.user.id;
}

// Only the outcome matters here and the record read is dropped. kFailed stays apart from kMissing,
// so a database fault is not mistaken for an unknown user.
ReadOutcome StateStore::LookUpUser(uint64_t id) const {
  if (!storage_) return ReadOutcome::kFailed;
  Timed timed(Timer(Op::kUserKnown));
  UserRecord user;
  return storage_->FindUser(id, &user);
}

uint64_t StateStore::ReserveUnitId() { return storage_ ? storage_->ReserveUnitId() : 0; }

bool StateStore::AddUnit(const UnitRecord& unit) {
  // 0 is what ReserveUnitId gives when it could reserve no number.
  if (!writer_ || unit.id == 0) return false;
  Timed timed(Timer(Op::kAddUnit));
  // A unit recorded on its own is a workunit of its own, whose science
  // is not known here: it is never issued again.
  WorkunitRecord own;
  // The workunit takes the unit's own number: unit 42 becomes the one instance of workunit 42.
  // Whatever workunit_id the caller had set is overwritten below.
  own.id = unit.id;
  own.created_at = unit.issued_at;
  StoreChange change;
  change.kind = StoreChange::Kind::kAddUnit;
  change.unit = unit;
  change.unit.workunit_id = unit.id;
  change.new_workunit = true;
  change.workunit = own;
  change.rules = rules_;
  return writer_->Apply(&change) == ChangeOutcome::kApplied;
}

// A missing unit and a failed read both give nullopt. A caller that must tell them apart needs a
// lookup that returns a ReadOutcome.
std::optional<UnitRecord> StateStore::FindUnit(uint64_t id) const {
  if (!storage_) return std::nullopt;
  Timed timed(Timer(Op::kFindUnit));
  UnitRecord unit;
  if (storage_->FindUnit(id, &unit) != ReadOutcome::kFound) return std::nullopt;
  return unit;
}

ReadOutcome StateStore::FindUnitByDigest(const std::string& digest, UnitRecord* unit) const {
  if (!storage_) return ReadOutcome::kFailed;
  Timed timed(Timer(Op::kFindUnitByDigest));
  return storage_->FindUnitByDigest(digest, unit);
}

bool StateStore::DigestKnown(const std::string& digest) const {
  if (!storage_) return false;
  Timed timed(Timer(Op::kDigestKnown));
  UnitRecord unit;
  // A digest we cannot look up counts as taken: handing out a unit whose
  // digest may be another's would let one result close two units.
  return storage_->FindUnitByDigest(digest, &unit) != ReadOutcome::kMissing;
}

namespace {

// The switch has no default, so a compiler can warn when ChangeOutcome gains a value. Anything not
// mapped ends as kStoreFailed, never as an acceptance.
AcceptOutcome AcceptOf(ChangeOutcome outcome) {
  switch (outcome) {
    case ChangeOutcome::kApplied:
      return AcceptOutcome::kAccepted;
    case ChangeOutcome::kDuplicate:
      return AcceptOutcome::kDuplicate;
    case ChangeOutcome::kUnknown:
      return AcceptOutcome::kUnknown;
    case ChangeOutcome::kFailed:
      break;
  }
  return AcceptOutcome::kStoreFailed;
}

}  // namespace

AcceptOutcome StateStore::Accept(uint64_t id, int64_t now, uint32_t via) {
  // The lookup only fills in whose unit it is. If it finds nothing or fails, the call still goes
  // on with those fields at their defaults, and the write decides the outcome. Such a call is
  // timed twice, as find_unit and as accept.
  std::optional<UnitRecord> unit = FindUnit(id);
  KeptResult result;
  result.unit_id = id;
  result.accepted_at = now;
  result.accepted_via = via;
  if (unit) {
    result.workunit_id = unit->workunit_id;
    result.user_id = unit->user_id;
    result.machine_id = unit->machine_id;
  }
  uint32_t valid = 0;
  uint32_t invalid = 0;
  // There are no result bytes to keep on this path, and the two counts are dropped.
  return AcceptResult(result, std::string(), &valid, &invalid);
}

AcceptOutcome StateStore::AcceptResult(const KeptResult& result, const std::string& bytes,
                                       uint32_t* made_valid, uint32_t* made_invalid) {
  *made_valid = 0;
  *made_invalid = 0;
  if (!writer_) return AcceptOutcome::kStoreFailed;
  Timed timed(Timer(Op::kAccept));
  StoreChange change;
  change.kind = StoreChange::Kind::kAccept;
  // Of the unit, only the ID and the acceptance fields are filled in; the rest of this record is
  // at its defaults and must not be taken for the stored unit.
  change.unit.id = result.unit_id;
  change.unit.accepted_at = result.accepted_at;
  change.unit.accepted_via = result.accepted_via;
  change.result = result;
  change.result_bytes = bytes;
  change.rules = rules_;
  // Apply takes the change by pointer because it also writes back into it: made_valid and
  // made_invalid are read only after an acceptance, and for any other outcome the caller sees the
  // zeros set at the top.
  const AcceptOutcome outcome = AcceptOf(writer_->Apply(&change));
  if (outcome == AcceptOutcome::kAccepted) {
    *made_valid = change.made_valid;
    *made_invalid = change.made_invalid;
  }
  return outcome;
}

// Finds a workunit this user can be given and claims it in memory, so that concurrent requests do
// not pick the same one. The claim keeps a pointer to claims_, so it must not outlive this store.
ReadOutcome StateStore::FindWorkunitFor(uint64_t user_id, int64_t now, WorkunitRecord* wu,
                                        Claim* claim) {
  if (!storage_) return ReadOutcome::kFailed;
  // Enough to get past the workunits other requests hold; more when all
  // it found were held or let go during the search.
  constexpr size_t kMostAsked = 1024;
  // One more than are held now: with 3 held, 4 are asked for, so at least one of 4 found is free
  // unless the claims change meanwhile.
  size_t limit = std::min(claims_.Held() + 1, kMostAsked);
  std::vector<WorkunitRecord> found;
  std::vector<uint64_t> ids;
  for (;;) {
    // The ticket is taken before the query, so that claims_ can tell which workunits were held or
    // let go while the query ran and its answer may be stale.
    const uint64_t ticket = claims_.BeginSearch();
    const bool answered =
        storage_->FindWorkunitsFor(user_id, now, rules_, static_cast<uint32_t>(limit), &found);
    ids.clear();
    if (answered) {
      for (const WorkunitRecord& w : found) ids.push_back(w.id);
    }
    // Called even when the query failed, then with no IDs, so that every BeginSearch is paired
    // with a Claim; the failure is returned only afterwards.
    const uint64_t chosen = claims_.Claim(ticket, ids);
    if (!answered) return ReadOutcome::kFailed;
    if (chosen != 0) {
      claim->claims_ = &claims_;
      // The search below relies on chosen being one of the IDs passed to Claim; otherwise it would
      // dereference end().
      claim->id_ = chosen;
      *wu = *std::find_if(found.begin(), found.end(),
                          [chosen](const WorkunitRecord& w) { return w.id == chosen; });
      return ReadOutcome::kFound;
    }
    // Fewer than asked for means the storage has no more to offer, so a larger limit would not
    // help. At the cap, kMissing means only that none of the 1024 asked for could be claimed.
    if (found.size() < limit || limit >= kMostAsked) return ReadOutcome::kMissing;
    // A limit of 4 grows to 8, 16 and so on up to 1024, and each round queries again from the
    // start under a new ticket.
    limit = std::min(2 * limit, kMostAsked);
  }
}

ReadOutcome StateStore::FindWorkunit(uint64_t id, WorkunitRecord* wu) const {
  return storage_ ? storage_->FindWorkunit(id, wu) : ReadOutcome::kFailed;
}

// With fresh, the unit opens a new workunit; without it, it joins the one named in
// unit.workunit_id. The fallback travels in the same change, so the choice between the two is made
// where the change is applied and not by a second call.
AddOutcome StateStore::AddInstance(const UnitRecord& unit, const WorkunitRecord* fresh,
                                   const Fallback* fallback, bool* used_fallback) {
  if (used_fallback != nullptr) *used_fallback = false;
  if (!writer_ || unit.id == 0) return AddOutcome::kStoreFailed;
  Timed timed(Timer(Op::kAddUnit));
  StoreChange change;
  change.kind = StoreChange::Kind::kAddUnit;
  change.unit = unit;
  change.new_workunit = fresh != nullptr;
  if (fresh != nullptr) {
    change.workunit = *fresh;
    // A new workunit bears the number of its first unit: unit 57 gets workunit_id 57, whatever the
    // caller had set. fresh itself is copied as it stands.
    change.unit.workunit_id = unit.id;
  }
  if (fallback != nullptr) {
    // A fallback always opens a workunit of its own, numbered after its unit like a fresh one.
    change.has_fallback = true;
    change.fallback_unit = fallback->unit;
    change.fallback_unit.workunit_id = fallback->unit.id;
    change.fallback_workunit = fallback->workunit;
  }
  change.rules = rules_;
  switch (writer_->Apply(&change)) {
    case ChangeOutcome::kApplied:
      // Known only after Apply. When this is true it was the fallback unit that was recorded, so
      // the caller must hand out that one and not unit.
      if (used_fallback != nullptr) *used_fallback = change.used_fallback;
      return AddOutcome::kAdded;
    case ChangeOutcome::kDuplicate:
      return AddOutcome::kTaken;
    // Only a duplicate is reported as taken; an unknown reference is folded into the store
    // failure.
    case ChangeOutcome::kUnknown:
    case ChangeOutcome::kFailed:
      break;
  }
  return AddOutcome::kStoreFailed;
}

bool StateStore::ListResults(
    int64_t since, const std::function<void(const KeptResult&, const std::string&)>& each) const {
  return storage_ && storage_->ListResults(since, each);
}

ReadOutcome StateStore::SweepExpired(int64_t now, uint64_t* newly) {
  *newly = 0;
  if (!storage_) return ReadOutcome::kFailed;
  // Held across the read as well, so two sweeps at once cannot count the same stretch of time
  // twice.
  std::lock_guard<std::mutex> lock(swept_mutex_);
  const int64_t upto = now - kExpirySettleSeconds;
  // Nothing new to count, as when two calls come in the same second or the clock has stepped back:
  // a success with *newly at 0, and the mark never moves backwards.
  if (upto <= swept_upto_) return ReadOutcome::kFound;
  Timed timed(Timer(Op::kCountExpired));
  const ReadOutcome read = storage_->CountExpired(swept_upto_, upto, newly);
  // Moved only after a successful read. With the mark at 1000 and upto at 1060, a failure leaves
  // 1000, so the next sweep covers that stretch again; a success makes the next one start at 1060.
  if (read == ReadOutcome::kFound) swept_upto_ = upto;
  return read;
}

// Without a store the answer is kFailed, not kMissing, which would say that there is no such user.
ReadOutcome StateStore::FindUserStats(const std::string& name, UserStats* stats) const {
  return storage_ ? storage_->FindUserStats(name, stats) : ReadOutcome::kFailed;
}

ReadOutcome StateStore::FindTeamStats(uint32_t team, TeamStats* stats) const {
  return storage_ ? storage_->FindTeamStats(team, stats) : ReadOutcome::kFailed;
}

bool StateStore::TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) const {
  return storage_ && storage_->TopUsers(offset, limit, users);
}

bool StateStore::TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) const {
  return storage_ && storage_->TopTeams(offset, limit, teams);
}

bool StateStore::TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                             std::vector<UserStats>* users) const {
  return storage_ && storage_->TeamMembers(team, offset, limit, users);
}

ReadOutcome StateStore::Totals(ProjectTotals* totals) const {
  return storage_ ? storage_->Totals(totals) : ReadOutcome::kFailed;
}

std::string StateStore::StatusJson() const {
  if (!storage_) return "{\"error\":\"no state\"}\n";
  Timed timed(Timer(Op::kStatus));
  struct Counts {
    uint64_t issued = 0;
    uint64_t accepted = 0;
    bool registered = false;
  };
  // Ordered by ID, so the users come out in ascending order whatever order the storage lists them
  // in.
  std::map<uint64_t, Counts> per_user;
  uint64_t users_total = 0;
  uint64_t units_total = 0;
  uint64_t accepted_total = 0;
  // The units are built as text during the listing, since the totals that come before them in the
  // output are known only once it ends.
  std::string units = "[";
  const bool users_read = storage_->ListUsers([&](const UserRecord& user) {
    per_user[user.id].registered = true;
    ++users_total;
  });
  const bool units_read = storage_->ListUnits([&](const UnitRecord& u) {
    // Creates the entry when the user listing had none, so a user known only from units still
    // appears, with registered false.
    Counts& c = per_user[u.user_id];
    ++c.issued;
    ++units_total;
    if (u.state == UnitState::kAccepted) {
      ++c.accepted;
      ++accepted_total;
    }
    // The text starts as a single bracket, so a size above 1 means an earlier unit is there and a
    // comma is due.
    if (units.size() > 1) units += ",";
    units += "{\"id\":" + std::to_string(u.id) + ",\"user\":";
    // The same hex form as in the users list, so a reader can match a unit to its user by
    // comparing strings.
    AppendJsonString(&units, Hex16(u.user_id));
    units += ",\"machine\":" + std::to_string(u.machine_id) +
             ",\"core\":" + std::to_string(u.core_number) +
             ",\"issued_at\":" + std::to_string(u.issued_at) +
             ",\"deadline_at\":" + std::to_string(u.deadline_at) + ",\"digest\":";
    AppendJsonString(&units, u.digest);
    units += ",\"result_size\":" + std::to_string(u.result_size) + ",\"state\":";
    AppendJsonString(&units, u.state == UnitState::kAccepted ? "accepted" : "issued");
    if (u.state == UnitState::kAccepted) {
      units += ",\"accepted_at\":" + std::to_string(u.accepted_at) +
               ",\"accepted_via\":" + std::to_string(u.accepted_via);
    }
    units += "}";
  });
  // Half a listing would read as a state that lost records.
  if (!users_read || !units_read) return "{\"error\":\"the state could not be read\"}\n";
  units += "]";

  std::string out = "{\"users_issued\":" + std::to_string(users_total) +
                    ",\"units_issued\":" + std::to_string(units_total) +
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
  out += "],\"units\":" + units + "}\n";
  return out;
}

}  // namespace tvxserver
