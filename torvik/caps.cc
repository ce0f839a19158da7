#include "caps.h"

namespace caps {

int nameToVal(const char*) {
	return -1;
}

std::string capToStr(int cap) {
	return "CAP_UNKNOWN(" + std::to_string(cap) + ")";
}

bool initNs(tvk_t*) {
	return true;
}

}  // namespace caps
