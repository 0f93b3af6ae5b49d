// Validation by replication (see validation.h).
#include "server/validation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "cores/md/unit_format.h"

namespace tvxserver {

// Settles workunits by agreement between independent results and keeps the figures of users, teams
// and the project in step with them. An accepted result enters through ValidateAfterAccept, which
// locks the workunit, reads its results, asks Decide for a verdict and applies the differences
// through ValidationSteps. Decide touches no storage. The changes to users, teams and totals
// collect in BatchAggregates until Flush writes them, so the caller must call Flush before it
// commits the transaction. ResultDigest makes the strings by which results are compared.
const char* ResultStateName(ResultState s) {
  switch (s) {
    case ResultState::kPending:
      return "pending";
    case ResultState::kValid:
      return "valid";
    case ResultState::kInvalid:
      return "invalid";
  }
  // Reached only by a number outside the enum, which a cast from a stored value can produce.
  return "pending";
}

const char* WorkunitStateName(WorkunitState s) {
  switch (s) {
    case WorkunitState::kOpen:
      return "open";
    case WorkunitState::kValid:
      return "valid";
    case WorkunitState::kInconclusive:
      return "inconclusive";
  }
  return "open";
}

// A thousand particle steps make one point, rounded down, and the least is one point: 1500 steps
// of 100 particles earn 150, while 10 steps of 50 particles come to 0 and are lifted to 1.
uint64_t CreditFor(uint32_t steps, uint32_t particles) {
  const uint64_t points = static_cast<uint64_t>(steps) * particles / 1000;
  return std::max<uint64_t>(points, 1);
}

// The field need not be terminated: with no NUL in the first kMaxUserName bytes the name is cut
// there.
std::string UserNameField(const char* field, size_t size) {
  const size_t limit = std::min(size, kMaxUserName);
  const void* nul = std::memchr(field, '\0', limit);
  const size_t n =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : limit;
  return std::string(field, n);
}

uint32_t TeamField(const char* field, size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  const size_t n =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : size;
  // Ten digits hold the largest 32-bit number, 4294967295, and keep the sum below well within 64
  // bits. Leading zeros count towards the ten. A ten-digit number can still be too large, so
  // 4294967296 ends as team 0 at the return instead of wrapping round.
  if (n == 0 || n > 10) return 0;
  uint64_t team = 0;
  for (size_t i = 0; i < n; ++i) {
    if (field[i] < '0' || field[i] > '9') return 0;
    team = team * 10 + static_cast<uint64_t>(field[i] - '0');
  }
  return team <= 0xFFFFFFFFull ? static_cast<uint32_t>(team) : 0;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The empty string is the failure signal: ResultDigest passes it on, and Decide does not pick an
  // empty digest as canonical.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Bytes 16..183 of every result version: particles up to msd, then the
// name. Magic, version and unit digest differ between instances by design
// (each instance is a unit of its own), and the seal and MAC are keyed
// per instance.
std::string ResultDigest(std::string_view result) {
  constexpr size_t kFrom = 16;
  constexpr size_t kUpto = tvxcore::kResultChecksumOffset;
  // Fixes the compared range at 168 bytes. If the offset moved, new digests would cover other
  // bytes than the digests already kept and equal results could stop matching, so the build fails
  // instead.
  static_assert(kUpto == 184);
  if (result.size() < kUpto) return "";
  return Sha256Hex(result.substr(kFrom, kUpto - kFrom));
}

// Works on a copy of the current state and changes nothing it is given. With a quorum of 2,
// digests A and B leave best at 1 and one disagreement, so the target becomes 3; a third result
// with digest A then makes A canonical, both A results valid and B invalid.
Verdict Decide(const WorkunitRecord& wu, const std::vector<KeptResult>& results,
               const ValidationRules& rules, uint64_t outstanding) {
  Verdict v;
  v.state = wu.state;
  v.canonical = wu.canonical;
  v.target = wu.target;
  for (const KeptResult& r : results) v.results.push_back(r.state);
  if (wu.state == WorkunitState::kOpen) {
    // The first digest (in instance order) to reach the quorum wins.
    std::map<std::string, uint32_t> agreeing;
    uint32_t best = 0;
    for (const KeptResult& r : results) {
      if (r.state == ResultState::kInvalid) continue;
      const uint32_t n = ++agreeing[r.digest];
      // The test for an empty canonical keeps the first winner when another digest also reaches
      // the quorum later in the list.
      if (n >= rules.quorum && v.canonical.empty() && !r.digest.empty()) v.canonical = r.digest;
      best = std::max(best, n);
    }
    if (!v.canonical.empty()) {
      v.state = WorkunitState::kValid;
    } else {
      const uint32_t disagreements = static_cast<uint32_t>(results.size()) - best;
      v.target = rules.quorum + disagreements;
      // No instance is out any more and no more may go: nothing can make
      // a quorum now.
      if (wu.instances >= rules.max_instances && outstanding == 0) {
        v.state = WorkunitState::kInconclusive;
      }
    }
  }
  // Also runs for a workunit that was valid on entry, so a late result is settled at once against
  // the stored canonical digest. Results no longer pending keep their state, so none earns its
  // credit twice.
  if (v.state == WorkunitState::kValid) {
    for (size_t i = 0; i < results.size(); ++i) {
      if (v.results[i] != ResultState::kPending) continue;
      v.results[i] = results[i].digest == v.canonical ? ResultState::kValid : ResultState::kInvalid;
    }
  }
  return v;
}

// A miss in the store is cached too, with exists false, so a new name is looked up once per batch.
// The return value speaks only of the read; whether the user exists goes to *found, and *user is
// left alone if not.
bool BatchAggregates::FindUser(const std::string& name, UserAggregate* user, bool* found) {
  auto it = users_.find(name);
  if (it == users_.end()) {
    User u;
    if (!steps_.FindUser(name, &u.aggregate, &u.exists)) return false;
    it = users_.emplace(name, std::move(u)).first;
  }
  *found = it->second.exists;
  if (*found) *user = it->second.aggregate;
  return true;
}

void BatchAggregates::PutUser(const UserAggregate& user) {
  User& u = users_[user.name];
  u.aggregate = user;
  u.exists = true;
  u.changed = true;
}

void BatchAggregates::AddTeam(uint32_t team, int64_t credit, int64_t valid, int64_t members) {
  Team& t = teams_[team];
  t.credit += credit;
  t.valid += valid;
  t.members += members;
}

void BatchAggregates::AddTotals(const TotalsDelta& d) {
  totals_.users += d.users;
  totals_.results_valid += d.results_valid;
  totals_.results_invalid += d.results_invalid;
  totals_.results_pending += d.results_pending;
  totals_.workunits_open += d.workunits_open;
  totals_.workunits_valid += d.workunits_valid;
  totals_.workunits_inconclusive += d.workunits_inconclusive;
  totals_.credit += d.credit;
}

// Users that were only read are skipped. The gathered changes are cleared only after every write
// has succeeded, so another Flush after that adds nothing twice.
bool BatchAggregates::Flush() {
  for (const auto& [name, u] : users_) {
    if (u.changed && !steps_.PutUser(u.aggregate)) return false;
  }
  for (const auto& [team, t] : teams_) {
    // A team a user left and another joined within the batch is as it was.
    if ((t.credit != 0 || t.valid != 0 || t.members != 0) &&
        !steps_.AddTeam(team, t.credit, t.valid, t.members)) {
      return false;
    }
  }
  const TotalsDelta& d = totals_;
  const bool moved = d.users != 0 || d.results_valid != 0 || d.results_invalid != 0 ||
                     d.results_pending != 0 || d.workunits_open != 0 || d.workunits_valid != 0 ||
                     d.workunits_inconclusive != 0 || d.credit != 0;
  if (moved && !steps_.AddTotals(d)) return false;
  users_.clear();
  teams_.clear();
  totals_ = TotalsDelta();
  return true;
}

namespace {

// Moves one user's aggregate (and its team's membership) by a result of
// `team` changing state.
bool MoveUser(BatchAggregates& steps, const std::string& name, uint32_t team, ResultState from,
              ResultState to, bool added, uint64_t credit, int64_t now, TotalsDelta* totals) {
  UserAggregate user;
  bool found = false;
  if (!steps.FindUser(name, &user, &found)) return false;
  if (!found) {
    user = UserAggregate();
    user.name = name;
    user.team = team;
    totals->users += 1;
    steps.AddTeam(team, 0, 0, 1);
  }
  auto count = [&user](ResultState s) -> uint64_t& {
    return s == ResultState::kValid ? user.valid
           : s == ResultState::kInvalid ? user.invalid
                                        : user.pending;
  };
  // A new result has no earlier state to leave. For the others the user must already have a count
  // under `from`: the counters are unsigned and would wrap below 0.
  if (!added) --count(from);
  ++count(to);
  if (to == ResultState::kValid) {
    user.credit += credit;
    user.last_valid_at = std::max(user.last_valid_at, now);
    // A user counts in the team of their last valid result.
    if (user.team != team) {
      steps.AddTeam(user.team, 0, 0, -1);
      steps.AddTeam(team, 0, 0, 1);
      user.team = team;
    }
    steps.AddTeam(team, static_cast<int64_t>(credit), 1, 0);
  }
  steps.PutUser(user);
  return true;
}

// The conditional yields the field itself and not a copy, so the sum lands in the totals. A change
// of state takes two calls, -1 for the old state and 1 for the new.
void CountState(TotalsDelta* t, ResultState s, int64_t by) {
  (s == ResultState::kValid ? t->results_valid
   : s == ResultState::kInvalid ? t->results_invalid
                                : t->results_pending) += by;
}

void CountWorkunit(TotalsDelta* t, WorkunitState s, int64_t by) {
  (s == WorkunitState::kValid ? t->workunits_valid
   : s == WorkunitState::kInconclusive ? t->workunits_inconclusive
                                       : t->workunits_open) += by;
}

}  // namespace

// A false return can leave the aggregates partly moved, so the caller must drop the whole batch.
// Project totals gather in a local and are handed over only at the end.
bool ValidateAfterAccept(ValidationSteps& steps, BatchAggregates& aggregates,
                         const KeptResult& added, const ValidationRules& rules, int64_t now,
                         uint32_t* made_valid, uint32_t* made_invalid) {
  *made_valid = 0;
  *made_invalid = 0;
  TotalsDelta totals;
  WorkunitRecord wu;
  bool found = false;
  if (!steps.LockWorkunit(added.workunit_id, &wu, &found)) return false;
  if (!MoveUser(aggregates, added.user_name, added.team, ResultState::kPending,
                ResultState::kPending, true, 0, now, &totals)) {
    return false;
  }
  CountState(&totals, ResultState::kPending, 1);
  // A result whose workunit is not found stays counted as pending, and nothing is validated.
  if (found) {
    std::vector<KeptResult> results;
    uint64_t outstanding = 0;
    // The list has to contain the new result, whose row went in before this call, so the loop
    // below settles it like the others.
    if (!steps.WorkunitResults(wu.id, &results) || !steps.Outstanding(wu.id, now, &outstanding)) {
      return false;
    }
    const Verdict v = Decide(wu, results, rules, outstanding);
    const uint64_t credit = CreditFor(wu.steps, wu.particles);
    bool invalidated = false;
    for (size_t i = 0; i < results.size(); ++i) {
      const KeptResult& r = results[i];
      if (v.results[i] == r.state) continue;
      const uint64_t earned = v.results[i] == ResultState::kValid ? credit : 0;
      if (!steps.SetResult(r.unit_id, v.results[i], earned) ||
          !MoveUser(aggregates, r.user_name, r.team, r.state, v.results[i], false, earned, now,
                    &totals)) {
        return false;
      }
      invalidated = invalidated || v.results[i] == ResultState::kInvalid;
      ++*(v.results[i] == ResultState::kValid ? made_valid : made_invalid);
      CountState(&totals, r.state, -1);
      CountState(&totals, v.results[i], 1);
      totals.credit += static_cast<int64_t>(earned);
    }
    const bool retargeted = v.target != wu.target;
    if (v.state != wu.state || v.canonical != wu.canonical || retargeted) {
      // When only the target moved, the two calls cancel out and the workunit counts stay as they
      // were.
      CountWorkunit(&totals, wu.state, -1);
      CountWorkunit(&totals, v.state, 1);
      wu.state = v.state;
      wu.canonical = v.canonical;
      wu.target = v.target;
      if (!steps.SetWorkunit(wu)) return false;
    }
    // Whether an open workunit wants another instance moves only with its
    // live instances or its target: the accepted instance was live (out
    // and within its deadline) and is live now (a result not invalid).
    // A hint left as it was says "from then on" earlier than it need, so
    // a work request looks at the workunit again then, and asks.
    if (wu.state == WorkunitState::kOpen && (invalidated || retargeted) &&
        !steps.Refresh(wu.id, now)) {
      return false;
    }
  }
  aggregates.AddTotals(totals);
  return true;
}

}  // namespace tvxserver
