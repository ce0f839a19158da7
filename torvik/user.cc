// User and group id maps: minimal bodies until the map writing is built.
#include "user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "logs.h"
#include "util.h"

namespace user {

namespace {

// An id given as a number, a name, or empty for the launcher's own id.
bool resolveId(const std::string& id, bool is_gid, uint32_t* out) {
	if (id.empty()) {
		*out = is_gid ? getgid() : getuid();
		return true;
	}
	if (util::isANumber(id.c_str())) {
		*out = (uint32_t)strtoul(id.c_str(), nullptr, 0);
		return true;
	}
	if (is_gid) {
		if (struct group* gr = getgrnam(id.c_str())) {
			*out = gr->gr_gid;
			return true;
		}
	} else if (struct passwd* pw = getpwnam(id.c_str())) {
		*out = pw->pw_uid;
		return true;
	}
	LOG_W("%s %s not found", is_gid ? "Group" : "User", util::StrQuote(id).c_str());
	return false;
}

}  // namespace

bool parseId(tvk_t* tvk, const std::string& i_id, const std::string& o_id, size_t cnt,
    bool is_gid, bool is_newidmap) {
	idmap_t map = {};
	if (!resolveId(i_id, is_gid, &map.inside_id) ||
	    !resolveId(o_id, is_gid, &map.outside_id)) {
		return false;
	}
	map.count = cnt == 0 ? 1 : cnt;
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
