#include "mnt_legacy.h"

namespace mnt {
namespace legacy {

std::optional<std::string> buildMountTree(tvk_t*, std::vector<mount_t*>*) {
	return std::nullopt;
}

bool remountPt(mount_t&) {
	return true;
}

int tryMountRW(mount_t*, const char*, const char*) {
	return 0;
}

}  // namespace legacy
}  // namespace mnt
