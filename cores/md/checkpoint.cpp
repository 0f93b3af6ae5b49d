// Saving and resuming the simulation state.
#include "cores/md/checkpoint.h"

#include <array>
#include <cstring>
#include <vector>

#include "cores/md/system.h"
#include "cores/md/work_files.h"

namespace tvxcore {
namespace {

// Packs a SimState into one contiguous byte image and unpacks it again, with a checksum at the end
// over everything before it. SaveCheckpoint and LoadCheckpoint both walk the vectors through
// Arrays, so their order in the file is fixed in one place. Loading tests the image in stages and
// replaces the caller's state only when every test has passed.
constexpr char kMagic[4] = {'T', 'V', 'X', 'C'};
constexpr uint32_t kVersion = 1;
// Must equal the number of entries in Arrays: SaveCheckpoint sizes its buffer from this count but
// copies by walking Arrays, so an array added only there would be written past the end.
constexpr size_t kArrays = 4;  // origin, positions, velocities, forces

// The arrays in the order they are stored.
template <typename State>
auto Arrays(State& s) {
  // Being a template, this serves both the const state being saved and the mutable one being
  // loaded. Swapping two entries keeps the file size and checksum valid but changes the meaning,
  // so it calls for a new kVersion.
  return std::array{&s.origin, &s.pos, &s.vel, &s.force};
}

}  // namespace

size_t CheckpointSize(uint32_t particles) {
  // For 100 particles this is 72 + 4 * 3 * 100 * 8 + 8 = 9680 bytes. kArrays comes first so that
  // the product is worked out in size_t, not in 32 bits.
  return sizeof(CheckpointHeader) + kArrays * 3 * particles * sizeof(double) + sizeof(uint64_t);
}

bool SaveCheckpoint(const std::string& path, const UnitRecord& unit, uint64_t digest,
                    const SimState& state) {
  CheckpointHeader h{};
  std::memcpy(h.magic, kMagic, 4);
  h.version = kVersion;
  h.unit_digest = digest;
  h.particles = unit.particles;
  h.step = state.step;
  h.exit_fired = state.exit_fired ? 1 : 0;
  h.potential = state.potential;
  h.virial = state.virial;
  h.sum_temperature = state.sum_temperature;
  h.initial_total = state.initial_total;
  h.max_drift = state.max_drift;

  std::vector<unsigned char> bytes(CheckpointSize(unit.particles));
  unsigned char* p = bytes.data();
  std::memcpy(p, &h, sizeof(h));
  p += sizeof(h);
  const size_t array_bytes = 3 * static_cast<size_t>(unit.particles) * sizeof(double);
  for (const std::vector<double>* array : Arrays(state)) {
    // A vector of the wrong length would make the copy read too far or leave data out, so the save
    // fails before the file is touched.
    if (array->size() * sizeof(double) != array_bytes) return false;
    std::memcpy(p, array->data(), array_bytes);
    p += array_bytes;
  }
  const uint64_t checksum = Fnv1a64(bytes.data(), static_cast<size_t>(p - bytes.data()));
  std::memcpy(p, &checksum, sizeof(checksum));
  return WriteFileAtomically(path, bytes.data(), bytes.size(), true);
}

CheckpointLoad LoadCheckpoint(const std::string& path, const UnitRecord& unit, uint64_t digest,
                              SimState* state) {
  const size_t expected = CheckpointSize(unit.particles);
  std::vector<unsigned char> bytes;
  // Read up to the largest checkpoint any unit can have, so that one left
  // by a bigger unit is still recognised as such.
  const ReadStatus read = ReadFileBounded(path, CheckpointSize(kMaxParticles), &bytes);
  if (read == ReadStatus::kMissing) return CheckpointLoad::kNone;
  // The minimum size keeps the header copy below inside the buffer; the exact size can be tested
  // only once the digest has matched.
  if (read != ReadStatus::kOk || bytes.size() < sizeof(CheckpointHeader)) return CheckpointLoad::kDamaged;

  CheckpointHeader h;
  std::memcpy(&h, bytes.data(), sizeof(h));
  if (std::memcmp(h.magic, kMagic, 4) != 0 || h.version != kVersion) return CheckpointLoad::kDamaged;
  // The digest comes first: a checkpoint of another unit may well have
  // another size, and it is that, not damage.
  if (h.unit_digest != digest) return CheckpointLoad::kOtherUnit;
  if (bytes.size() != expected || h.particles != unit.particles) return CheckpointLoad::kDamaged;
  uint64_t stored;
  std::memcpy(&stored, bytes.data() + expected - sizeof(stored), sizeof(stored));
  if (stored != Fnv1a64(bytes.data(), expected - sizeof(stored))) return CheckpointLoad::kDamaged;
  // UnitRun::Run finishes when the step equals unit.steps exactly, so a larger count would step on
  // past the end; an equal one is accepted.
  if (h.step > unit.steps || h.exit_fired > 1) return CheckpointLoad::kDamaged;

  SimState s;
  s.step = h.step;
  s.exit_fired = h.exit_fired == 1;
  s.potential = h.potential;
  s.virial = h.virial;
  s.sum_temperature = h.sum_temperature;
  s.initial_total = h.initial_total;
  s.max_drift = h.max_drift;
  const unsigned char* p = bytes.data() + sizeof(h);
  const size_t count = 3 * static_cast<size_t>(unit.particles);
  for (std::vector<double>* array : Arrays(s)) {
    array->resize(count);
    std::memcpy(array->data(), p, count * sizeof(double));
    p += count * sizeof(double);
  }
  *state = std::move(s);
  return CheckpointLoad::kLoaded;
}

}  // namespace tvxcore
