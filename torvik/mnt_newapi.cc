// The file-system-context mount interface. This build carries no support for
// it: the builder yields no tree and the availability test says so, so that a
// jail asking for it fails to start instead of getting a half-built tree.
#include "mnt_newapi.h"

#include "logs.h"

namespace mnt {
namespace newapi {

bool isAvailable() {
	LOG_W("New mount API unavailable: missing compile-time support");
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
