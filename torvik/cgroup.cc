#include "cgroup.h"

namespace cgroup {

bool initNsFromParent(tvk_t*, pid_t) {
	return true;
}

void finishFromParent(tvk_t*, pid_t) {}

bool initNs() {
	return true;
}

}  // namespace cgroup
