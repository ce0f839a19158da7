#include "mnt_newapi.h"

namespace mnt {
namespace newapi {

bool isAvailable() {
	return false;
}

std::optional<std::string> buildMountTree(tvk_t*, std::vector<mount_t*>*) {
	return std::nullopt;
}

bool remountPt(mount_t&) {
	return false;
}

}  // namespace newapi
}  // namespace mnt
