#include "mnt.h"

namespace mnt {

bool initNs(tvk_t*) {
	return true;
}

std::string describeMountPt(const torvik::MountPt& mpt) {
	return "src:'" + mpt.src() + "' dst:'" + mpt.dst() + "'";
}

std::string flagsToStr(uint64_t flags) {
	return std::to_string(flags);
}

std::optional<std::string> findWorkDir(tvk_t*, const char*) {
	return std::nullopt;
}

}  // namespace mnt
