// The PID namespace: a dummy init for mode EXECVE.
#ifndef TORVIK_PID_H
#define TORVIK_PID_H

#include "torvik.h"

namespace pid {

bool initNs(tvk_t* tvk);

}  // namespace pid

#endif  // TORVIK_PID_H
