// The core's run: load the unit, resume its checkpoint, step the
// simulation while keeping the log, the progress record and the checkpoint
// current, and end with the status that tells the client what happened.
#include "cores/md/run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "cores/md/checkpoint.h"
#include "cores/md/core_log.h"
#include "cores/md/exit_status.h"
#include "cores/md/progress.h"
#include "cores/md/simulation.h"
#include "cores/md/system.h"
#include "cores/md/unit_format.h"
#include "cores/md/work_files.h"

namespace tvxcore {
namespace {

using Clock = std::chrono::steady_clock;

// How often the client's process is probed: often enough to end within a
// second of it vanishing, rarely enough to cost nothing.
constexpr auto kLifelinePoll = std::chrono::milliseconds(250);

struct LoadedUnit {
  UnitRecord unit{};
  uint64_t digest = 0;
};

// Reads and checks the unit file; returns 0 or the status to end with.
int LoadUnit(const WorkFiles& files, CoreLog& log, LoadedUnit* out) {
  std::vector<unsigned char> bytes;
  switch (ReadFileBounded(files.unit, kUnitSize, &bytes)) {
    case ReadStatus::kOk: break;
    case ReadStatus::kMissing:
      log.Line("Unit file %s not found", files.unit.c_str());
      return kNoWorkFiles;
    case ReadStatus::kTooLarge:
      log.Line("Unit file %s is not a unit of this core", files.unit.c_str());
      return kBadFormat;
    case ReadStatus::kError:
      log.Line("Unit file %s cannot be read", files.unit.c_str());
      return kFileError;
  }
  switch (DecodeUnit(bytes.data(), bytes.size(), &out->unit)) {
    case UnitProblem::kNone: break;
    case UnitProblem::kNewer:
      log.Line("Unit file %s needs a newer core", files.unit.c_str());
      return kOutOfDate;
    case UnitProblem::kChecksum:
      log.Line("Unit file %s is corrupt", files.unit.c_str());
      return kCorruptUnit;
    case UnitProblem::kSize:
    case UnitProblem::kMagic:
    case UnitProblem::kVersion0:
      log.Line("Unit file %s is not a unit of this core", files.unit.c_str());
      return kBadFormat;
    case UnitProblem::kRange:
      log.Line("Unit file %s has values outside the limits of this core", files.unit.c_str());
      return kBadFormat;
  }
  out->digest = UnitDigest(bytes.data(), bytes.size());
  return 0;
}

ResultRecord MakeResult(const LoadedUnit& u, const SimState& s) {
  ResultRecord r{};
  std::memcpy(r.magic, kResultMagic, 4);
  // A result has its unit's version: a version 1 unit (handed out before
  // units had secrets) still gets the result its server expects.
  r.version = u.unit.version == kUnitVersion1 ? kResultVersion1 : kResultVersion2;
  r.unit_digest = u.digest;
  r.particles = u.unit.particles;
  r.steps_total = u.unit.steps;
  r.steps_done = s.step;
  r.kinetic = KineticEnergy(s);
  r.potential = s.potential;
#ifdef TVX_CORE_WRONG_RESULT
  // Only the wrong-result core of the tests is built with this: its result
  // is one bit off in the potential energy (and so in the total) but sealed
  // and signed like any honest one, the way a volunteer with a broken or
  // forged core would send it. Nothing but comparing it with another
  // user's result of the same unit can tell.
  r.potential = std::nextafter(r.potential, std::numeric_limits<double>::infinity());
#endif
  r.total = r.kinetic + r.potential;
  r.temperature = Temperature(u.unit, r.kinetic);
  r.pressure = Pressure(u.unit, s, r.temperature);
  r.mean_temperature = s.step > 0 ? s.sum_temperature / s.step : r.temperature;
  r.initial_total = s.initial_total;
  r.max_energy_drift = s.max_drift;
  r.msd = MeanSquaredDisplacement(s);
  std::memcpy(r.name, u.unit.name, kNameSize);
  return r;
}

class UnitRun {
 public:
  UnitRun(const Arguments& args, const WorkFiles& files, CoreLog& log, const LoadedUnit& unit)
      : args_(args), files_(files), log_(log), u_(unit) {}

  int Run();

 private:
  int Finish(int status);
  int Stop(int status);
  bool Checkpoint();
  void ReportProgress();
  void Throttle(Clock::duration step_time);

  const Arguments& args_;
  const WorkFiles& files_;
  CoreLog& log_;
  const LoadedUnit& u_;
  SimState state_;
  uint32_t reported_percent_ = 0;
};

uint32_t Percent(uint32_t done, uint32_t total) {
  return static_cast<uint32_t>(uint64_t{done} * 100 / total);
}

void UnitRun::ReportProgress() {
  WriteProgress(files_.progress, u_.unit, u_.digest, state_.step, ProgressState::kRunning);
  log_.Line("Completed %u out of %u steps (%u%%)", state_.step, u_.unit.steps,
            Percent(state_.step, u_.unit.steps));
  if (args_.verbose) {
    const double kinetic = KineticEnergy(state_);
    log_.Line("Step %u: kinetic %.6f, potential %.6f, total %.6f, temperature %.6f", state_.step,
              kinetic, state_.potential, kinetic + state_.potential,
              Temperature(u_.unit, kinetic));
  }
}

bool UnitRun::Checkpoint() {
  log_.Line("Writing local files");
  if (!SaveCheckpoint(files_.checkpoint, u_.unit, u_.digest, state_)) {
    log_.Line("Could not write the checkpoint %s", files_.checkpoint.c_str());
    return false;
  }
  WriteProgress(files_.progress, u_.unit, u_.digest, state_.step, ProgressState::kRunning);
  return true;
}

// Ends a run that is to be taken up again: the checkpoint keeps the work.
int UnitRun::Stop(int status) {
  const bool saved = Checkpoint();
  WriteProgress(files_.progress, u_.unit, u_.digest, state_.step, ProgressState::kStopped);
  return saved ? status : kFileError;
}

// Ends a run whose result is to be returned (the normal end, or one the
// unit asks for): result first, then the checkpoint goes, so a crash in
// between only makes the next run write the same result again.
int UnitRun::Finish(int status) {
  const ResultBytes result = EncodeResult(MakeResult(u_, state_), u_.unit.secret);
  if (result.empty()) {
    log_.Line("Could not seal the result");
    return kFileError;
  }
  if (!WriteFileAtomically(files_.result, result.data(), result.size(), true)) {
    log_.Line("Could not write the result %s", files_.result.c_str());
    return kFileError;
  }
  std::remove(files_.checkpoint.c_str());
  WriteProgress(files_.progress, u_.unit, u_.digest, state_.step, ProgressState::kFinished);
  const double kinetic = KineticEnergy(state_);
  log_.Line("Finished %u steps: total energy %.6f (at the start %.6f)", state_.step,
            kinetic + state_.potential, state_.initial_total);
  return status;
}

// With -cpu below 100 the core rests after each step in proportion to the
// time the step took.
void UnitRun::Throttle(Clock::duration step_time) {
  if (args_.cpu >= 100) return;
  std::this_thread::sleep_for(step_time * (100 - args_.cpu) / args_.cpu);
}

int UnitRun::Run() {
  const UnitRecord& unit = u_.unit;
  log_.Line("Unit: %s", unit.name);
  log_.Line("Particles: %u, box %.4f, cut-off %.4f, time step %.5f, steps %u", unit.particles,
            unit.box, unit.cutoff, unit.dt, unit.steps);

  const CheckpointLoad load = LoadCheckpoint(files_.checkpoint, unit, u_.digest, &state_);
  if (load == CheckpointLoad::kLoaded) {
    log_.Line("Resuming from the checkpoint at step %u", state_.step);
  } else {
    if (load == CheckpointLoad::kOtherUnit) log_.Line("Ignoring a checkpoint left by another unit");
    if (load == CheckpointLoad::kDamaged) log_.Line("Ignoring a damaged checkpoint");
    std::remove(files_.checkpoint.c_str());
    state_ = StartSimulation(unit);
    log_.Line("Starting at step 0");
  }
  reported_percent_ = Percent(state_.step, unit.steps);
  WriteProgress(files_.progress, unit, u_.digest, state_.step, ProgressState::kRunning);

  const auto checkpoint_every = std::chrono::minutes(args_.checkpoint_minutes);
  auto next_checkpoint = Clock::now() + checkpoint_every;
  auto next_lifeline_poll = Clock::now();
  for (;;) {
    if (unit.exit_code != 0 && !state_.exit_fired && state_.step == unit.exit_step) {
      log_.Line("The unit asks to end with status %u after step %u", unit.exit_code, state_.step);
      state_.exit_fired = true;
      const int status = static_cast<int>(unit.exit_code);
      return status == kFinished || status == kEndedEarly ? Finish(status) : Stop(status);
    }
    if (state_.step == unit.steps) return Finish(kFinished);
    if (StopRequested()) {
      log_.Line("Stopped by a signal at step %u", state_.step);
      return Stop(kInterrupted);
    }
    const auto now = Clock::now();
    if (args_.lifeline != 0 && now >= next_lifeline_poll) {
      next_lifeline_poll = now + kLifelinePoll;
      if (!ProcessExists(args_.lifeline)) {
        log_.Line("Client process %ld has gone; stopping at step %u", args_.lifeline, state_.step);
        return Stop(kInterrupted);
      }
    }
    if (now >= next_checkpoint) {
      Checkpoint();
      next_checkpoint = now + checkpoint_every;
    }

    StepSimulation(unit, &state_);
    const uint32_t percent = Percent(state_.step, unit.steps);
    if (percent != reported_percent_ || state_.step == unit.steps) {
      reported_percent_ = percent;
      ReportProgress();
    }
    Throttle(Clock::now() - now);
  }
}

}  // namespace

int RunUnit(const Arguments& args) {
  const WorkFiles files = WorkFilesFor(args.dir, args.suffix);
  CoreLog log;
  const bool log_open = log.Open(files.log);
  log.Line("TvxCore 1.0: Lennard-Jones molecular dynamics");
  // The volunteer's own programs come first.
  const Priority priority = LowerPriority(args.priority);
  if (priority.idle_class) {
    log.Line("Running at idle priority");
  } else {
    log.Line("Running at nice %d", priority.nice);
  }
  LoadedUnit unit;
  if (const int status = LoadUnit(files, log, &unit); status != 0) return status;
  // The client follows the unit through this log: a core that cannot
  // write it cannot be followed.
  if (!log_open) return kFileError;
  UnitRun run(args, files, log, unit);
  return run.Run();
}

int CleanUpUnit(const Arguments& args) {
  (void)LowerPriority(args.priority);
  return RemoveUnitFiles(WorkFilesFor(args.dir, args.suffix)) ? kCleanedUp : kFileError;
}

}  // namespace tvxcore
