#include "pid.h"

namespace pid {

bool initNs(tvk_t*) {
	return true;
}

}  // namespace pid
