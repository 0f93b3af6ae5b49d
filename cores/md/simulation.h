// The science: Lennard-Jones particles in a periodic cube, integrated with
// velocity Verlet, in reduced units (particle mass, well depth and particle
// size all 1).
//
// The same unit must give the same bits on every run and after any number
// of interruptions, so every sum runs in one fixed order, the only
// functions used are the correctly rounded ones (sqrt, nearbyint), the
// random numbers come from our own generator, and the state that a
// checkpoint saves is the whole state.
#ifndef TVX_CORES_MD_SIMULATION_H
#define TVX_CORES_MD_SIMULATION_H

#include <cstdint>
#include <vector>

#include "cores/md/unit_format.h"

namespace tvxcore {

// Everything that changes during a run. Vectors hold x, y, z per particle.
struct SimState {
  uint32_t step = 0;          // steps completed
  bool exit_fired = false;    // the unit's exit instruction has been carried out
  std::vector<double> origin; // start positions, for the displacement
  std::vector<double> pos;    // positions, not wrapped into the box
  std::vector<double> vel;
  std::vector<double> force;
  double potential = 0.0;
  double virial = 0.0;        // sum over pairs of r . F
  double sum_temperature = 0.0;
  double initial_total = 0.0;
  double max_drift = 0.0;
};

// Places the particles on a cubic lattice, draws velocities from the
// unit's seed (zero total momentum, exactly the unit's temperature) and
// computes the first forces.
SimState StartSimulation(const UnitRecord& unit);

// One velocity-Verlet step, with the running observables.
void StepSimulation(const UnitRecord& unit, SimState* state);

double KineticEnergy(const SimState& state);
// Temperature from the kinetic energy, with the three degrees of freedom
// of the total momentum taken out.
double Temperature(const UnitRecord& unit, double kinetic);
double Pressure(const UnitRecord& unit, const SimState& state, double temperature);
double MeanSquaredDisplacement(const SimState& state);

}  // namespace tvxcore

#endif  // TVX_CORES_MD_SIMULATION_H
