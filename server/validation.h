// Validation by replication: every workunit goes out as several instances
// to different users, and their results are compared by digest. A
// workunit is valid once `quorum` results agree; those earn credit, the
// others are invalid. The decision and the aggregates it moves are made
// here once, over a small set of steps each storage backend provides
// inside the transaction that accepts the result, under a lock on the
// workunit's row: two accepts of one workunit can never both miss the
// quorum, nor both count it.
#ifndef TVX_SERVER_VALIDATION_H
#define TVX_SERVER_VALIDATION_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tvxserver {

// Stored as these numbers.
enum class ResultState : int { kPending = 0, kValid = 1, kInvalid = 2 };
enum class WorkunitState : int { kOpen = 0, kValid = 1, kInconclusive = 2 };

const char* ResultStateName(ResultState s);
const char* WorkunitStateName(WorkunitState s);

// The science input every instance of a workunit repeats.
struct WorkunitRecord {
  uint64_t id = 0;  // the number of its first instance
  uint32_t steps = 0;
  uint32_t particles = 0;
  uint64_t seed = 0;
  WorkunitState state = WorkunitState::kOpen;
  std::string canonical;  // the agreed result digest (hex) once valid
  uint32_t target = 0;     // live instances it wants: quorum + disagreements so far
  uint32_t instances = 0;  // instances issued in all
  int64_t created_at = 0;
};

// One accepted result as kept.
struct KeptResult {
  uint64_t unit_id = 0;  // the instance
  uint64_t workunit_id = 0;
  uint64_t user_id = 0;
  std::string user_name;  // bytes, at most kMaxUserName
  uint32_t team = 0;
  uint32_t machine_id = 0;
  int64_t accepted_at = 0;
  uint32_t accepted_via = 0;
  std::string digest;     // result digest, hex; empty for results kept before digests
  std::string blob_hash;  // SHA-256 hex of the kept bytes; empty when never kept
  ResultState state = ResultState::kPending;
  uint64_t credit = 0;
};

constexpr size_t kMaxUserName = 63;

// What a valid result of this workunit earns.
uint64_t CreditFor(uint32_t steps, uint32_t particles);

// The user name and team as an upload's header fields carry them: the
// bytes up to the first NUL (at most kMaxUserName), and the team as its
// decimal number, any other text being team 0.
std::string UserNameField(const char* field, size_t size);
uint32_t TeamField(const char* field, size_t size);

// SHA-256 in lowercase hex; empty when the hash could not run.
std::string Sha256Hex(std::string_view bytes);
// The digest results are compared by: the science bytes of a result (its
// numbers and name, not its header, seal or MAC).
std::string ResultDigest(std::string_view result);

// One user name's aggregate as the store keeps it.
struct UserAggregate {
  std::string name;
  uint32_t team = 0;
  uint64_t credit = 0, valid = 0, invalid = 0, pending = 0;
  int64_t last_valid_at = 0;
};

struct TotalsDelta {
  int64_t users = 0, results_valid = 0, results_invalid = 0, results_pending = 0;
  int64_t workunits_open = 0, workunits_valid = 0, workunits_inconclusive = 0, credit = 0;
};

// The steps a backend provides inside its open transaction; false from
// any of them spoils the transaction.
class ValidationSteps {
 public:
  virtual ~ValidationSteps() = default;
  // Reads the workunit and holds its row until the transaction ends.
  virtual bool LockWorkunit(uint64_t id, WorkunitRecord* wu, bool* found) = 0;
  // Every result of the workunit's instances, in instance order.
  virtual bool WorkunitResults(uint64_t id, std::vector<KeptResult>* results) = 0;
  // Instances without a result whose deadline is not behind `now`.
  virtual bool Outstanding(uint64_t id, int64_t now, uint64_t* count) = 0;
  virtual bool SetResult(uint64_t unit_id, ResultState state, uint64_t credit) = 0;
  virtual bool SetWorkunit(const WorkunitRecord& wu) = 0;
  // Works out again from when on the workunit may want another instance
  // (its live instances are as many as it wants until the first of those
  // still out runs out of time), so that a work request passes over the
  // workunits that want none without looking into each.
  virtual bool Refresh(uint64_t id, int64_t now) = 0;
  virtual bool FindUser(const std::string& name, UserAggregate* user, bool* found) = 0;
  virtual bool PutUser(const UserAggregate& user) = 0;  // insert or replace
  virtual bool AddTeam(uint32_t team, int64_t credit, int64_t valid, int64_t members) = 0;
  virtual bool AddTotals(const TotalsDelta& delta) = 0;
};

// The aggregates the changes of one batch move, gathered here and written
// once at its end: a user whom several results of the batch move is read
// and written once, each team and the project totals once. Used inside
// one transaction; whatever fails in it spoils the whole batch, so what is
// gathered is never written in part.
class BatchAggregates {
 public:
  explicit BatchAggregates(ValidationSteps& steps) : steps_(steps) {}
  BatchAggregates(const BatchAggregates&) = delete;
  BatchAggregates& operator=(const BatchAggregates&) = delete;

  // As the batch left it so far.
  bool FindUser(const std::string& name, UserAggregate* user, bool* found);
  void PutUser(const UserAggregate& user);
  void AddTeam(uint32_t team, int64_t credit, int64_t valid, int64_t members);
  void AddTotals(const TotalsDelta& delta);
  // Writes everything gathered; false spoils the transaction.
  bool Flush();

 private:
  struct User {
    UserAggregate aggregate;
    bool exists = false;  // in the store, or put by the batch
    bool changed = false;
  };
  struct Team {
    int64_t credit = 0, valid = 0, members = 0;
  };
  ValidationSteps& steps_;
  std::map<std::string, User> users_;  // in name order: rows are written in one order
  std::map<uint32_t, Team> teams_;
  TotalsDelta totals_;
};

struct ValidationRules {
  uint32_t quorum = 2;
  uint32_t max_instances = 5;
};

// After a new result's row went in (state pending): counts it in the
// batch's aggregates, then validates its workunit. `now` is the accept's
// time. How many results it made valid and invalid goes to *made_valid
// and *made_invalid.
bool ValidateAfterAccept(ValidationSteps& steps, BatchAggregates& aggregates,
                         const KeptResult& added, const ValidationRules& rules, int64_t now,
                         uint32_t* made_valid, uint32_t* made_invalid);

// What a verdict changes, exposed for tests of the rule itself.
struct Verdict {
  WorkunitState state = WorkunitState::kOpen;
  std::string canonical;
  uint32_t target = 0;
  std::vector<ResultState> results;  // new state of each result, same order
};
Verdict Decide(const WorkunitRecord& wu, const std::vector<KeptResult>& results,
               const ValidationRules& rules, uint64_t outstanding);

}  // namespace tvxserver

#endif  // TVX_SERVER_VALIDATION_H
