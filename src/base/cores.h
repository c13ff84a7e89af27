// How many CPUs this process may use, for sizing event loops and pools.
#pragma once

namespace korvanta::base {

// CPUs the process may run on (its affinity mask, as taskset sets it), at
// least 1: what threads are sized by, not the machine's count.
int UsableCores();

}  // namespace korvanta::base
