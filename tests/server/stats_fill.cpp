// Filling a store through its batch commits (see stats_fill.h).
#include "stats_fill.h"

#include <cstdio>
#include <memory>

namespace tvxtest {
namespace {

using tvxserver::ChangeOutcome;
using tvxserver::StoreChange;

// Declared ahead of Filler, whose members call it; the definition follows the class in the same
// unnamed namespace.
tvxserver::ValidationRules Rules(uint32_t quorum);

// Turns users, instances and results into StoreChange objects and queues them in batch_, which Add
// commits once it is full. A unit has to be queued before its result, and `error` has to be set
// before the first change, because a commit can happen inside any queuing call. The store and the
// plan are held by reference and must outlive the object.
class Filler {
 public:
  Filler(tvxserver::Storage& store, const FillPlan& plan) : store_(store), plan_(plan) {}

  bool User(uint64_t id) {
    auto c = std::make_unique<StoreChange>();
    c->kind = StoreChange::Kind::kAddUser;
    c->user.id = id;
    c->user.issued_at = plan_.accepted_at - 3600;
    return Add(std::move(c));
  }

  // One instance of a workunit for this user (the workunit is new when
  // `workunit` is 0); its unit number.
  uint64_t Instance(uint64_t workunit, uint64_t user_id, uint32_t quorum) {
    // Numbers are counted here from 1, not reserved from the store, so the store must not already
    // hold units with these IDs.
    const uint64_t unit = ++last_unit_;
    auto add = std::make_unique<StoreChange>();
    add->kind = StoreChange::Kind::kAddUnit;
    add->unit.id = unit;
    // A new workunit takes the number of its first instance: Instance(0, ...) may give unit 7 in
    // workunit 7, and Instance(7, ...) then adds unit 8 to the same workunit.
    add->unit.workunit_id = workunit == 0 ? unit : workunit;
    add->unit.user_id = user_id;
    add->unit.machine_id = 1;
    add->unit.core_number = 0x78;
    add->unit.issued_at = plan_.accepted_at - 600;
    add->unit.deadline_at = plan_.accepted_at + 86400;
    char unit_digest[40];
    // The store refuses a repeated digest, so it is made from the unit number: unit 26 gives
    // thirty zeros and "1a". The 32 digits and the terminator fit in the 40 bytes.
    std::snprintf(unit_digest, sizeof unit_digest, "%032llx", static_cast<unsigned long long>(unit));
    add->unit.digest = unit_digest;
    add->unit.result_size = 192;
    add->new_workunit = workunit == 0;
    add->workunit.id = add->unit.workunit_id;
    add->workunit.steps = plan_.steps;
    add->workunit.particles = plan_.particles;
    add->workunit.seed = unit;
    add->rules = Rules(quorum);
    return Add(std::move(add)) ? unit : 0;
  }

  // The result of an instance, with this digest, validated by quorum.
  bool Result(uint64_t unit, uint64_t workunit, uint64_t user_id, const FilledUser& user,
              const std::string& digest, uint32_t quorum) {
    // Instance returns 0 on failure, which is never a real unit because numbering starts at 1.
    // Checking it here lets callers pass its value straight on.
    if (unit == 0) return false;
    auto accept = std::make_unique<StoreChange>();
    accept->kind = StoreChange::Kind::kAccept;
    accept->unit.id = unit;
    accept->unit.accepted_at = plan_.accepted_at;
    accept->unit.accepted_via = 300;
    accept->result.workunit_id = workunit;
    accept->result.user_id = user_id;
    accept->result.user_name = user.name;
    accept->result.team = user.team;
    accept->result.machine_id = 1;
    accept->result.digest = digest;
    accept->rules = Rules(quorum);
    return Add(std::move(accept));
  }

  // A workunit of one instance and its result.
  bool Single(uint64_t user_id, const FilledUser& user, uint32_t quorum) {
    const uint64_t unit = Instance(0, user_id, quorum);
    return Result(unit, unit, user_id, user, "good", quorum);
  }

  bool Flush(std::string* error) {
    if (batch_.empty()) return true;
    std::vector<StoreChange*> changes;
    for (auto& c : batch_) changes.push_back(c.get());
    // Commit writes the outcomes into the changes through these borrowed pointers, so batch_ must
    // keep owning them until the loop below has read them.
    store_.Commit(changes);
    for (const StoreChange* c : changes) {
      if (c->outcome != ChangeOutcome::kApplied) {
        *error = "change of unit " + std::to_string(c->unit.id) + " not applied (outcome " +
                 std::to_string(static_cast<int>(c->outcome)) + ")";
        return false;
      }
    }
    batch_.clear();
    return true;
  }

  std::string* error = nullptr;

 private:
  bool Add(std::unique_ptr<StoreChange> c) {
    batch_.push_back(std::move(c));
    // True may mean only that the change is queued: with a batch of 1000, the first 999 calls
    // commit nothing, and a refused change is reported by the call that fills the batch or by the
    // final Flush.
    return batch_.size() < plan_.batch || Flush(error);
  }

  tvxserver::Storage& store_;
  const FillPlan& plan_;
  std::vector<std::unique_ptr<StoreChange>> batch_;
  uint64_t last_unit_ = 0;
};

tvxserver::ValidationRules Rules(uint32_t quorum) {
  tvxserver::ValidationRules rules;
  rules.quorum = quorum;
  rules.max_instances = quorum + 3;
  return rules;
}

}  // namespace

bool FillStore(tvxserver::Storage& store, const FillPlan& plan, std::string* error) {
  Filler fill(store, plan);
  fill.error = error;
  // User IDs follow the plan's order, from 1.
  for (size_t i = 0; i < plan.users.size(); ++i) {
    if (!fill.User(i + 1)) return false;
  }
  // at() throws std::out_of_range for a missing referee, even when no user has invalid results, so
  // a plan with the default referees needs at least two users.
  const FilledUser& referee = plan.users.at(plan.referee);
  const FilledUser& second = plan.users.at(plan.second_referee);
  const uint64_t referee_id = plan.referee + 1;
  const uint64_t second_id = plan.second_referee + 1;
  for (size_t i = 0; i < plan.users.size(); ++i) {
    const FilledUser& u = plan.users[i];
    const uint64_t id = i + 1;
    for (uint32_t k = 0; k < u.valid; ++k) {
      if (!fill.Single(id, u, 1)) return false;
    }
    // With quorum 2 and a single instance, the one result has nothing to agree with and stays
    // pending.
    for (uint32_t k = 0; k < u.pending; ++k) {
      if (!fill.Single(id, u, 2)) return false;
    }
    for (uint32_t k = 0; k < u.invalid; ++k) {
      // Quorum 2: the referee's and this user's results disagree, so the
      // workunit wants a third; the second referee's agrees with the
      // first, which makes two and leaves this user's invalid.
      const uint64_t wu = fill.Instance(0, referee_id, 2);
      const uint64_t mine = fill.Instance(wu, id, 2);
      if (!fill.Result(wu, wu, referee_id, referee, "good", 2) ||
          !fill.Result(mine, wu, id, u, "wrong", 2)) {
        return false;
      }
      const uint64_t third = fill.Instance(wu, second_id, 2);
      if (!fill.Result(third, wu, second_id, second, "good", 2)) return false;
    }
  }
  // Add commits only full batches, so the remainder has to be committed here; an empty remainder
  // counts as success.
  return fill.Flush(error);
}

}  // namespace tvxtest
