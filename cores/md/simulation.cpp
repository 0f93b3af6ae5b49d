// Lennard-Jones molecular dynamics with velocity Verlet.
#include "cores/md/simulation.h"

#include <cmath>

namespace tvxcore {
namespace {

// splitmix64: small, fast, and ours, so the velocities never change with
// the standard library's distributions.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  // Advances the state by a fixed odd constant and mixes a copy of it. The unsigned sums and
  // products wrap modulo 2^64, which the sequence depends on, so the types must stay unsigned
  // 64-bit.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [-0.5, 0.5), exactly representable: 53 random bits.
  double NextCentered() { return static_cast<double>(Next() >> 11) * 0x1.0p-53 - 0.5; }

 private:
  uint64_t state_;
};

// Forces, potential energy (shifted to zero at the cut-off, so that the
// energy does not jump when a pair crosses it) and virial, over all pairs
// i < j in index order under the minimum-image convention.
void ComputeForces(const UnitRecord& unit, SimState* s) {
  const size_t n = unit.particles;
  const double box = unit.box;
  const double inv_box = 1.0 / box;
  const double rc2 = unit.cutoff * unit.cutoff;
  const double inv_rc6 = 1.0 / (rc2 * rc2 * rc2);
  // The unshifted pair energy at the cut-off. For a cut-off of 2.5, inv_rc6 is 0.004096 and shift
  // is about -0.0163, so each counted pair adds about 0.0163 to its bare energy.
  const double shift = 4.0 * (inv_rc6 * inv_rc6 - inv_rc6);
  std::vector<double>& f = s->force;
  const std::vector<double>& x = s->pos;
  for (double& c : f) c = 0.0;
  double potential = 0.0;
  double virial = 0.0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      double d[3];
      for (int k = 0; k < 3; ++k) {
        const double dk = x[3 * i + k] - x[3 * j + k];
        // Takes the nearest periodic image, which also works for positions that have drifted far
        // outside the box. With box 5.1, a difference of 4.0 rounds to one box length and becomes
        // -1.1.
        d[k] = dk - box * std::nearbyint(dk * inv_box);
      }
      const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (r2 >= rc2) continue;
      const double inv2 = 1.0 / r2;
      const double inv6 = inv2 * inv2 * inv2;
      const double inv12 = inv6 * inv6;
      potential += 4.0 * (inv12 - inv6) - shift;
      // |F| / r, so that F = ff * d.
      const double ff = 24.0 * (2.0 * inv12 - inv6) * inv2;
      virial += ff * r2;
      for (int k = 0; k < 3; ++k) {
        // Equal and opposite contributions from a pair keep the total momentum at zero, apart from
        // rounding.
        f[3 * i + k] += ff * d[k];
        f[3 * j + k] -= ff * d[k];
      }
    }
  }
  s->potential = potential;
  s->virial = virial;
}

}  // namespace

double KineticEnergy(const SimState& s) {
  double sum = 0.0;
  for (double v : s.vel) sum += v * v;
  return 0.5 * sum;
}

// Needs at least two particles, or dof would be zero. For 108 particles dof is 321, so a kinetic
// energy of 160.5 gives temperature 1.
double Temperature(const UnitRecord& unit, double kinetic) {
  const double dof = 3.0 * unit.particles - 3.0;
  return 2.0 * kinetic / dof;
}

// Ideal-gas term plus a third of the pair virial. The virial is the one the last ComputeForces
// left in s, so temperature should belong to the same step.
double Pressure(const UnitRecord& unit, const SimState& s, double temperature) {
  const double volume = unit.box * unit.box * unit.box;
  return (unit.particles * temperature + s.virial / 3.0) / volume;
}

double MeanSquaredDisplacement(const SimState& s) {
  double sum = 0.0;
  for (size_t i = 0; i < s.pos.size(); ++i) {
    // Positions are never wrapped, so this difference is the full distance travelled, even across
    // box edges.
    const double d = s.pos[i] - s.origin[i];
    sum += d * d;
  }
  return sum / static_cast<double>(s.pos.size() / 3);
}

SimState StartSimulation(const UnitRecord& unit) {
  const size_t n = unit.particles;
  SimState s;
  s.pos.resize(3 * n);
  s.vel.resize(3 * n);
  s.force.resize(3 * n);

  const uint32_t edge = LatticeEdge(unit.particles);
  const double spacing = unit.box / edge;
  for (size_t p = 0; p < n; ++p) {
    // Reads p as a number in base edge. For 108 particles in a box of 5.1, edge is 5 and spacing
    // 1.02, so p = 37 gives cell (2, 2, 1) and position (2.55, 2.55, 1.53).
    const size_t cell[3] = {p % edge, (p / edge) % edge, p / (static_cast<size_t>(edge) * edge)};
    for (int k = 0; k < 3; ++k) s.pos[3 * p + k] = (static_cast<double>(cell[k]) + 0.5) * spacing;
  }
  s.origin = s.pos;

  SplitMix64 random(unit.seed);
  for (double& v : s.vel) v = random.NextCentered();
  for (int k = 0; k < 3; ++k) {
    double mean = 0.0;
    for (size_t p = 0; p < n; ++p) mean += s.vel[3 * p + k];
    mean /= static_cast<double>(n);
    // The drift goes before the temperature is measured, because Temperature leaves out three
    // degrees of freedom. The scaling that follows keeps the zero mean.
    for (size_t p = 0; p < n; ++p) s.vel[3 * p + k] -= mean;
  }
  const double t0 = Temperature(unit, KineticEnergy(s));
  const double scale = t0 > 0.0 ? std::sqrt(unit.temperature / t0) : 0.0;
  for (double& v : s.vel) v *= scale;

  // StepSimulation opens with a half kick from stored forces, so they must exist before the first
  // step; initial_total needs the potential as well.
  ComputeForces(unit, &s);
  s.initial_total = KineticEnergy(s) + s.potential;
  return s;
}

void StepSimulation(const UnitRecord& unit, SimState* s) {
  const double dt = unit.dt;
  const double half_dt = 0.5 * dt;
  for (size_t i = 0; i < s->vel.size(); ++i) {
    s->vel[i] += half_dt * s->force[i];
    // Uses the velocity just advanced by half a step, not the one from the start of the step.
    s->pos[i] += dt * s->vel[i];
  }
  // The second half kick needs the forces at the new positions, so this call must stay between the
  // two loops.
  ComputeForces(unit, s);
  for (size_t i = 0; i < s->vel.size(); ++i) s->vel[i] += half_dt * s->force[i];

  const double kinetic = KineticEnergy(*s);
  s->sum_temperature += Temperature(unit, kinetic);
  const double drift = std::fabs(kinetic + s->potential - s->initial_total);
  if (drift > s->max_drift) s->max_drift = drift;
  ++s->step;
}

}  // namespace tvxcore
