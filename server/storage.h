// The server's durable state behind one interface, so that the embedded
// database in the state directory and a database server shared by several
// server processes are interchangeable. The interface speaks in records and
// changes, never in a query language: each backend keeps its own schema.
//
// Reads may come from any thread at any time and must not wait for a batch
// that is being committed. Changes arrive in batches from one writer thread
// (group_commit.h); a backend applies a whole batch in one transaction and
// reports each change's outcome only once that transaction is durable.
#ifndef TVX_SERVER_STORAGE_H
#define TVX_SERVER_STORAGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/project_stats.h"
#include "server/state_store.h"
#include "server/validation.h"

namespace tvxserver {

// What one change did, once its batch was committed.
enum class ChangeOutcome {
  kApplied,
  kDuplicate,  // the record (user ID, unit ID or digest, accepted result) exists already
  kUnknown,    // a result for a unit that was never recorded
  kFailed,     // the batch could not be made durable: nothing of it is in the store
};

struct StoreChange {
  enum class Kind { kAddUser, kAddUnit, kAccept };
  Kind kind = Kind::kAddUser;
  UserRecord user;  // kAddUser
  // kAddUnit: the whole record. kAccept: id, accepted_at and accepted_via.
  UnitRecord unit;
  // kAddUnit: the workunit of the instance, added with it when new_workunit;
  // otherwise the instance goes in only while the workunit still needs one
  // by `rules` at unit.issued_at (kDuplicate when not, or when the user
  // has an instance of it already).
  WorkunitRecord workunit;
  bool new_workunit = false;
  // kAddUnit: what goes in instead when the instance cannot (has_fallback):
  // the same unit number as an instance of a new workunit. used_fallback
  // is set by Commit when it did.
  bool has_fallback = false;
  UnitRecord fallback_unit;
  WorkunitRecord fallback_workunit;
  bool used_fallback = false;
  ValidationRules rules;
  // kAccept: the kept result (its unit, user, machine and time as in unit)
  // and its bytes; validated by `rules` in the same transaction.
  KeptResult result;
  std::string result_bytes;
  // kAccept, set by Commit: how many results the validation made valid
  // and invalid.
  uint32_t made_valid = 0;
  uint32_t made_invalid = 0;
  ChangeOutcome outcome = ChangeOutcome::kFailed;  // set by Commit
};

// Everything an old state directory held, for a one-time import.
struct ImportedState {
  std::vector<UserRecord> users;
  std::vector<UnitRecord> units;  // accepted ones carry their acceptance
  std::string ticket_key;  // empty when there was none
  uint64_t next_user = 0;
  uint64_t next_unit = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Numbers are handed out once, also across restarts (and, for a shared
  // backend, across processes). A number reserved but never committed is
  // simply skipped.
  // 0 when no number could be had (a shared store out of reach).
  virtual uint64_t ReserveUserId() = 0;
  virtual uint64_t ReserveUnitId() = 0;

  // The ticket key: the stored one, or `fresh` stored now when there was
  // none (so that processes starting together agree on one key).
  virtual bool EnsureTicketKey(const std::string& fresh, std::string* key,
                               std::string* error) = 0;

  virtual ReadOutcome FindUser(uint64_t id, UserRecord* user) = 0;
  virtual ReadOutcome FindUnit(uint64_t id, UnitRecord* unit) = 0;
  virtual ReadOutcome FindUnitByDigest(const std::string& digest, UnitRecord* unit) = 0;
  // Every record in ascending ID order; false when the listing broke off.
  virtual bool ListUsers(const std::function<void(const UserRecord&)>& each) = 0;
  virtual bool ListUnits(const std::function<void(const UnitRecord&)>& each) = 0;

  // Applies the batch in one durable transaction, setting each change's
  // outcome: a change that conflicts with the store (or with an earlier
  // change of the batch) is kDuplicate or kUnknown and the others still
  // apply; when the transaction cannot be made durable every change is
  // kFailed. Called by one thread at a time.
  virtual void Commit(const std::vector<StoreChange*>& batch) = 0;

  // How many units have a deadline in (after, upto] and no accepted
  // result. Units without a deadline are never counted.
  virtual ReadOutcome CountExpired(int64_t after, int64_t upto, uint64_t* count) = 0;

  // Whether the store can take changes now, as the health check asks;
  // false with the reason in *why.
  virtual bool Probe(std::string* why) = 0;

  // True once an old state directory was imported into this store.
  virtual ReadOutcome Imported() = 0;
  // Imports it, all or nothing, and marks the store imported.
  virtual bool Import(const ImportedState& state, std::string* error) = 0;

  // Up to `limit` workunits that want another instance by `rules` at
  // `now`, as their hint says, and have none of this user's: those that
  // have waited longest first (the ones that want one since they were made
  // or since a result disagreed, oldest first, then those whose instance
  // ran out of time, earliest first). The recording transaction asks
  // again. A store shared by several processes may return one only, held
  // for a few seconds against the others' requests. False when the store
  // could not answer.
  virtual bool FindWorkunitsFor(uint64_t user_id, int64_t now, const ValidationRules& rules,
                                uint32_t limit, std::vector<WorkunitRecord>* wus) = 0;
  virtual ReadOutcome FindWorkunit(uint64_t id, WorkunitRecord* wu) = 0;
  // Every kept result accepted at or after `since`, by accepted time and
  // instance, with its bytes (empty when they were never kept); false
  // when the listing broke off.
  virtual bool ListResults(
      int64_t since, const std::function<void(const KeptResult&, const std::string&)>& each) = 0;

  // The statistics pages' reads (project_stats.h): each one indexed and
  // bounded by its limit. Rankings order by credit, most first, ties by
  // name (users) or number (teams); offset counts from the first place.
  virtual ReadOutcome FindUserStats(const std::string& name, UserStats* stats) = 0;
  virtual ReadOutcome FindTeamStats(uint32_t team, TeamStats* stats) = 0;
  virtual bool TopUsers(uint64_t offset, uint32_t limit, std::vector<UserStats>* users) = 0;
  virtual bool TopTeams(uint64_t offset, uint32_t limit, std::vector<TeamStats>* teams) = 0;
  // A team's members in the order of the user ranking; their rank is
  // their place in the team (1 = the member with the most credit), so a
  // page costs its rows, not a count of everyone ranked above them.
  virtual bool TeamMembers(uint32_t team, uint64_t offset, uint32_t limit,
                           std::vector<UserStats>* users) = 0;
  virtual ReadOutcome Totals(ProjectTotals* totals) = 0;
};

}  // namespace tvxserver

#endif  // TVX_SERVER_STORAGE_H
