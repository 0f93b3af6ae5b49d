// The process-wide option values and their reset.
#include "local/options.h"

#include <memory>

constinit ClientOptions g_options;

void ClientOptions::Reset() {
  // The atomic member makes the record non-copyable; building it afresh in
  // place keeps the reset in step with the defaults of the declaration.
  std::destroy_at(this);
  std::construct_at(this);
}
