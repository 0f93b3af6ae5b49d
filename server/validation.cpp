// Validation by replication (see validation.h).
#include "server/validation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "cores/md/unit_format.h"

namespace tvxserver {

const char* ResultStateName(ResultState s) {
  switch (s) {
    case ResultState::kPending:
      return "pending";
    case ResultState::kValid:
      return "valid";
    case ResultState::kInvalid:
      return "invalid";
  }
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

uint64_t CreditFor(uint32_t steps, uint32_t particles) {
  const uint64_t points = static_cast<uint64_t>(steps) * particles / 1000;
  return std::max<uint64_t>(points, 1);
}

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
  static_assert(kUpto == 184);
  if (result.size() < kUpto) return "";
  return Sha256Hex(result.substr(kFrom, kUpto - kFrom));
}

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
  if (v.state == WorkunitState::kValid) {
    for (size_t i = 0; i < results.size(); ++i) {
      if (v.results[i] != ResultState::kPending) continue;
      v.results[i] = results[i].digest == v.canonical ? ResultState::kValid : ResultState::kInvalid;
    }
  }
  return v;
}

namespace {

// Moves one user's aggregate (and its team's membership) by a result of
// `team` changing state.
bool MoveUser(ValidationSteps& steps, const std::string& name, uint32_t team, ResultState from,
              ResultState to, bool added, uint64_t credit, int64_t now, TotalsDelta* totals) {
  UserAggregate user;
  bool found = false;
  if (!steps.FindUser(name, &user, &found)) return false;
  if (!found) {
    user = UserAggregate();
    user.name = name;
    user.team = team;
    totals->users += 1;
    if (!steps.AddTeam(team, 0, 0, 1)) return false;
  }
  auto count = [&user](ResultState s) -> uint64_t& {
    return s == ResultState::kValid ? user.valid
           : s == ResultState::kInvalid ? user.invalid
                                        : user.pending;
  };
  if (!added) --count(from);
  ++count(to);
  if (to == ResultState::kValid) {
    user.credit += credit;
    user.last_valid_at = std::max(user.last_valid_at, now);
    // A user counts in the team of their last valid result.
    if (user.team != team) {
      if (!steps.AddTeam(user.team, 0, 0, -1) || !steps.AddTeam(team, 0, 0, 1)) return false;
      user.team = team;
    }
    if (!steps.AddTeam(team, static_cast<int64_t>(credit), 1, 0)) return false;
  }
  return steps.PutUser(user);
}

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

bool ValidateAfterAccept(ValidationSteps& steps, const KeptResult& added,
                         const ValidationRules& rules, int64_t now, uint32_t* made_valid,
                         uint32_t* made_invalid) {
  *made_valid = 0;
  *made_invalid = 0;
  TotalsDelta totals;
  WorkunitRecord wu;
  bool found = false;
  if (!steps.LockWorkunit(added.workunit_id, &wu, &found)) return false;
  if (!MoveUser(steps, added.user_name, added.team, ResultState::kPending, ResultState::kPending,
                true, 0, now, &totals)) {
    return false;
  }
  CountState(&totals, ResultState::kPending, 1);
  if (found) {
    std::vector<KeptResult> results;
    uint64_t outstanding = 0;
    if (!steps.WorkunitResults(wu.id, &results) || !steps.Outstanding(wu.id, now, &outstanding)) {
      return false;
    }
    const Verdict v = Decide(wu, results, rules, outstanding);
    const uint64_t credit = CreditFor(wu.steps, wu.particles);
    for (size_t i = 0; i < results.size(); ++i) {
      const KeptResult& r = results[i];
      if (v.results[i] == r.state) continue;
      const uint64_t earned = v.results[i] == ResultState::kValid ? credit : 0;
      if (!steps.SetResult(r.unit_id, v.results[i], earned) ||
          !MoveUser(steps, r.user_name, r.team, r.state, v.results[i], false, earned, now,
                    &totals)) {
        return false;
      }
      ++*(v.results[i] == ResultState::kValid ? made_valid : made_invalid);
      CountState(&totals, r.state, -1);
      CountState(&totals, v.results[i], 1);
      totals.credit += static_cast<int64_t>(earned);
    }
    if (v.state != wu.state || v.canonical != wu.canonical || v.target != wu.target) {
      CountWorkunit(&totals, wu.state, -1);
      CountWorkunit(&totals, v.state, 1);
      wu.state = v.state;
      wu.canonical = v.canonical;
      wu.target = v.target;
      if (!steps.SetWorkunit(wu)) return false;
    }
    if (!steps.Refresh(wu.id, now)) return false;
  }
  return steps.AddTotals(totals);
}

}  // namespace tvxserver
