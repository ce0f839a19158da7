// CPU affinity of the jailed process.
#ifndef TORVIK_CPU_H
#define TORVIK_CPU_H

#include <sched.h>

#include <string>

#include "torvik.h"

namespace cpu {

bool initCpu(tvk_t* tvk);
std::string listCpusInSet(const cpu_set_t* mask);

}  // namespace cpu

#endif  // TORVIK_CPU_H
