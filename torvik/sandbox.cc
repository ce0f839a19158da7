#include "sandbox.h"

namespace sandbox {

bool preparePolicy(tvk_t* tvk) {
	tvk->seccomp_fprog = {};
	tvk->unotify_fprog = {};
	return true;
}

bool applyPolicy(tvk_t*, int) {
	return true;
}

bool installUnotifyFilter(tvk_t*, int) {
	return true;
}

void closePolicy(tvk_t*) {}

}  // namespace sandbox
