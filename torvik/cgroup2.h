// Cgroup v2: the launcher's parent group and the per-jail groups.
#ifndef TORVIK_CGROUP2_H
#define TORVIK_CGROUP2_H

#include <sys/types.h>

#include "torvik.h"

namespace cgroup2 {

// Sets use_cgroupv2 to whether cgroupv2_mount holds cgroup v2.
bool detectCgroupv2(tvk_t* tvk);
// Enables the needed controllers; false when the launcher cannot run.
bool setup(tvk_t* tvk);
bool initNsFromParent(tvk_t* tvk, pid_t pid);
void finishFromParent(tvk_t* tvk, pid_t pid);

}  // namespace cgroup2

#endif  // TORVIK_CGROUP2_H
