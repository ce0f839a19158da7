#include "uts.h"

namespace uts {

bool initNs(tvk_t*) {
	return true;
}

}  // namespace uts
