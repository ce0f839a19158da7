#include "cgroup2.h"

namespace cgroup2 {

bool detectCgroupv2(tvk_t*) {
	return true;
}

bool setup(tvk_t*) {
	return true;
}

bool initNsFromParent(tvk_t*, pid_t) {
	return true;
}

void finishFromParent(tvk_t*, pid_t) {}

}  // namespace cgroup2
