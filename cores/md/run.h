// The two things the core does: work on a unit until it is finished or
// stopped, and remove a unit's files (-cleanup). Each returns the exit
// status to end with.
#ifndef TVX_CORES_MD_RUN_H
#define TVX_CORES_MD_RUN_H

#include "cores/md/arguments.h"

namespace tvxcore {

int RunUnit(const Arguments& args);
int CleanUpUnit(const Arguments& args);

}  // namespace tvxcore

#endif  // TVX_CORES_MD_RUN_H
