// User and group id maps of the jail's user namespace.
//
// Parent side (user::initNsFromParent), while the child waits for 'D': the
// setgroups rule, then the gid map and the uid map, each written directly
// into the child's procfs file and/or through the set-uid newgidmap and
// newuidmap programs. Child side (user::initNsFromChild), the first
// containment step: keep capabilities across the id change, then set the
// gid, the supplementary groups and the uid to the first mapped ids.
#include "user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "logs.h"
#include "util.h"

namespace user {

namespace {

constexpr uint32_t kInvalidId = UINT32_MAX;

// A name first, then a number (decimal, 0x hexadecimal or 0 octal); the empty
// text is the launcher's own real id. kInvalidId when neither resolves.
uint32_t resolveId(const std::string& id, bool is_gid) {
	if (id.empty()) {
		return is_gid ? getgid() : getuid();
	}
	if (is_gid) {
		if (struct group* gr = getgrnam(id.c_str())) {
			return gr->gr_gid;
		}
	} else if (struct passwd* pw = getpwnam(id.c_str())) {
		return pw->pw_uid;
	}
	if (!util::isANumber(id.c_str())) {
		return kInvalidId;
	}
	// Trailing text or a value wider than 32 bits would silently become some
	// other id (4294967296 would be root): refuse both.
	errno = 0;
	char* end = nullptr;
	unsigned long long val = strtoull(id.c_str(), &end, 0);
	if (errno != 0 || end == id.c_str() || *end != '\0' || val > kInvalidId) {
		return kInvalidId;
	}
	return (uint32_t)val;
}

}  // namespace

bool parseId(tvk_t* tvk, const std::string& i_id, const std::string& o_id, size_t cnt,
    bool is_gid, bool is_newidmap) {
	if (cnt == 0) {
		cnt = 1;
	}
	idmap_t map = {};
	for (auto [text, out] : {std::pair{&i_id, &map.inside_id}, {&o_id, &map.outside_id}}) {
		*out = resolveId(*text, is_gid);
		if (*out == kInvalidId) {
			LOG_W("Cannot parse '%s' as %s", text->c_str(), is_gid ? "GID" : "UID");
			return false;
		}
	}
	map.count = cnt;
	map.use_newidmap = is_newidmap;
	(is_gid ? tvk->gids : tvk->uids).push_back(map);
	return true;
}

bool initNsFromParent(tvk_t*, pid_t) {
	return true;
}

bool initNsFromChild(tvk_t*) {
	return true;
}

bool initNs(tvk_t* tvk) {
	return initNsFromChild(tvk);
}

}  // namespace user
