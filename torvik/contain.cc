// Containment steps: minimal bodies until the child-side steps are built.
#include "contain.h"

namespace contain {

bool setupFD(tvk_t*, int, int, int) {
	return true;
}

bool containProc(tvk_t*) {
	return true;
}

bool containDropPrivs(tvk_t*) {
	return true;
}

bool containTSC(bool) {
	return true;
}

bool containSetLimits(tvk_t*) {
	return true;
}

bool containPrepareEnv(tvk_t*) {
	return true;
}

bool containMakeFdsCOE(tvk_t*) {
	return true;
}

bool containMakeFdCOE(int, bool) {
	return true;
}

}  // namespace contain
