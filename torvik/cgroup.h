// Cgroup v1 groups of a jailed process, made by the parent.
#ifndef TORVIK_CGROUP_H
#define TORVIK_CGROUP_H

#include <sys/types.h>

#include "torvik.h"

namespace cgroup {

bool initNsFromParent(tvk_t* tvk, pid_t pid);
void finishFromParent(tvk_t* tvk, pid_t pid);
bool initNs();

}  // namespace cgroup

#endif  // TORVIK_CGROUP_H
