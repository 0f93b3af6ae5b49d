// What the server remembers across restarts: the user IDs it issued, the
// units it handed out and the results it accepted. Every change is durable
// in the state directory's database before the request that caused it is
// answered, so an answer the client saw is never lost by a crash or
// restart; nothing is read into memory whole, every question is a lookup.
#ifndef TVX_SERVER_STATE_STORE_H
#define TVX_SERVER_STATE_STORE_H

#include <cstdint>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/project_stats.h"
#include "server/validation.h"
#include "server/workunit_claims.h"

namespace tvxserver {

struct UserRecord {
  uint64_t id = 0;
  int64_t issued_at = 0;  // server clock, Unix seconds
};

enum class UnitState { kIssued, kAccepted };

struct UnitRecord {
  uint64_t id = 0;
  uint64_t workunit_id = 0;  // the workunit it is an instance of; 0: its own (id)
  uint64_t user_id = 0;
  uint32_t machine_id = 0;
  uint32_t core_number = 0;
  int64_t issued_at = 0;
  int64_t deadline_at = 0;     // results after this second are refused
  std::string digest;          // hex digest of the unit data, as the result must carry it
  uint64_t result_size = 0;    // exact size a result for this unit has
  UnitState state = UnitState::kIssued;
  int64_t accepted_at = 0;
  uint32_t accepted_via = 0;   // packet type of the accepted upload (300 or 600)
};

// What a lookup found; kFailed: the store could not answer.
enum class ReadOutcome { kFound, kMissing, kFailed };

enum class AcceptOutcome {
  kAccepted,
  kUnknown,
  kDuplicate,
  kStoreFailed,  // nothing changed; the client may try again
};

enum class AddOutcome { kAdded, kTaken, kStoreFailed };

class Storage;
class GroupCommit;
class Histogram;
class Metrics;

// Where the state lives: the embedded database in a state directory, or a
// database server's URL shared by several processes. With a URL the state
// directory is optional and holds no state: only an older server's files,
// imported from it once.
struct StoreLocation {
  std::string state_dir;
  std::string db_url;  // postgresql://... or postgres://...; empty: the state directory's
};

// The facade every handler uses: reads go straight to the storage backend
// (storage.h), changes through the group-commit writer (group_commit.h),
// and each call returns only once what it changed is durable.
class StateStore {
 public:
  StateStore();
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Opens (or creates) the state where it lives, importing the files of an
  // older server once. False with a reason when it cannot be used (a URL
  // in it with its password masked). Store latencies and commit batch
  // sizes go to metrics when given; it must outlive the store's use, not
  // the store.
  bool Open(const StoreLocation& where, std::string* error, Metrics* metrics = nullptr);
  // The state in this directory's embedded database.
  bool Open(const std::string& dir, std::string* error, Metrics* metrics = nullptr) {
    return Open(StoreLocation{dir, ""}, error, metrics);
  }

  // Whether the store can take changes now (the health check); false with
  // the reason in *why.
  bool Probe(std::string* why) const;

  // Issues and records a new user ID; nullopt when it could not be stored.
  std::optional<uint64_t> IssueUser(int64_t now);

  // kFound when this user ID was issued by us (and so may hold tickets);
  // kFailed when the store could not answer, which must never be taken for
  // "not issued": that answer makes a client throw its ID away.
  ReadOutcome LookUpUser(uint64_t id) const;

  // Reserves the next unit number (never reused, also after a restart); 0
  // when none could be had, which AddUnit refuses.
  uint64_t ReserveUnitId();
  // Records a unit before it is handed out.
  bool AddUnit(const UnitRecord& unit);

  std::optional<UnitRecord> FindUnit(uint64_t id) const;
  // Results name their unit by its digest. kFailed when the store could
  // not answer: a result refused as unknown is dropped by its client.
  ReadOutcome FindUnitByDigest(const std::string& digest, UnitRecord* unit) const;
  // True when a unit with this digest was handed out already.
  bool DigestKnown(const std::string& digest) const;

  // Marks the unit's result accepted, once: a second call (also while the
  // first is still being written) is kDuplicate. The result is kept
  // without its bytes, by nobody's name.
  AcceptOutcome Accept(uint64_t id, int64_t now, uint32_t via);

  // How many agreeing results make a workunit valid, and how many
  // instances one may get in all. Set before the store is used.
  void SetRules(const ValidationRules& rules) { rules_ = rules; }
  const ValidationRules& rules() const { return rules_; }

  // Holds the workunit a work request found until its instance is
  // recorded, so that no other request of this process is offered it
  // meanwhile (see WorkunitClaims); lets it go when it ends.
  class Claim {
   public:
    Claim() = default;
    ~Claim() {
      if (claims_ != nullptr) claims_->Release(id_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    friend class StateStore;
    WorkunitClaims* claims_ = nullptr;
    uint64_t id_ = 0;
  };
  // The workunit that has waited longest for an instance that this user
  // may get one of now and that no other request holds, held in *claim;
  // kMissing when a new one is to be made.
  ReadOutcome FindWorkunitFor(uint64_t user_id, int64_t now, WorkunitRecord* wu, Claim* claim);
  ReadOutcome FindWorkunit(uint64_t id, WorkunitRecord* wu) const;
  // Records an instance: of a new workunit when `fresh` is given, else of
  // unit.workunit_id while that still needs one and the user has none of
  // it. When it cannot go in, `fallback` (the same unit number as the
  // first instance of a new workunit) goes in instead, in the same
  // transaction, and *used_fallback says so. kTaken: neither could (a
  // digest in use).
  struct Fallback {
    UnitRecord unit;
    WorkunitRecord workunit;
  };
  AddOutcome AddInstance(const UnitRecord& unit, const WorkunitRecord* fresh,
                         const Fallback* fallback = nullptr, bool* used_fallback = nullptr);

  // Keeps an accepted result with its bytes and validates its workunit in
  // the same transaction; *made_valid and *made_invalid count the results
  // that validation decided.
  AcceptOutcome AcceptResult(const KeptResult& result, const std::string& bytes,
                             uint32_t* made_valid, uint32_t* made_invalid);
  // Every kept result accepted at or after `since`, with its bytes.
  bool ListResults(int64_t since,
                   const std::function<void(const KeptResult&, const std::string&)>& each) const;

  // How many units passed their deadline without a result since the last
  // call (since the state began, at the first call of this process). A
  // unit counts once its deadline is kExpirySettleSeconds behind `now`, so
  // that a result accepted in its last second has been committed by then.
  ReadOutcome SweepExpired(int64_t now, uint64_t* newly);
  static constexpr int64_t kExpirySettleSeconds = 60;

  // The statistics pages' reads, as Storage declares them: kFailed or
  // false when the store could not answer.
  ReadOutcome FindUserStats(const std::string& name, UserStats* stats) const;
  ReadOutcome FindTeamStats(uint32_t team, TeamStats* stats) const;
  bool TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) const;
  bool TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) const;
  bool TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                   std::vector<UserStats>* users) const;
  ReadOutcome Totals(ProjectTotals* totals) const;

  // The whole state as JSON, in a stable order.
  std::string StatusJson() const;

  // The ticket key: made at the first start, kept so that tickets issued
  // before a restart still check.
  const std::string& ticket_key() const { return ticket_key_; }

  // The operations timed in tvx_store_seconds, one label value each.
  enum class Op { kIssueUser, kUserKnown, kAddUnit, kFindUnit, kFindUnitByDigest, kDigestKnown,
                  kAccept, kStatus, kCountExpired, kCount };

 private:
  // The embedded database of a state directory, checked and opened.
  bool OpenStateDirectory(const std::string& dir, std::string* error);
  Histogram* Timer(Op op) const { return op_seconds_[static_cast<size_t>(op)]; }

  std::string ticket_key_;
  ValidationRules rules_;  // set before the handler threads start
  // Deadlines up to here are counted by SweepExpired.
  std::mutex swept_mutex_;
  int64_t swept_upto_ = std::numeric_limits<int64_t>::min();
  WorkunitClaims claims_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<GroupCommit> writer_;  // after storage_: stops before it closes
  Histogram* op_seconds_[static_cast<size_t>(Op::kCount)] = {};
};

}  // namespace tvxserver

#endif  // TVX_SERVER_STATE_STORE_H
