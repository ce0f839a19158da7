// User and group id maps of the jail's user namespace.
//
// Parent side (user::initNsFromParent), while the child waits for 'D': the
// setgroups rule, then the gid map and the uid map, each written directly
// into the child's procfs file and/or through the set-uid newgidmap and
// newuidmap programs. Child side (user::initNsFromChild), the first
// containment step: keep capabilities across the id change, then set the
// gid, the supplementary groups and the uid to the first mapped ids.
#include "user.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "logs.h"
#include "subproc.h"
#include "util.h"

// The shared map writers log under the name of the step that calls them.
#define STEP_LOG(fn, ll, ...)                                                   \
	do {                                                                    \
		if (logs::getLogLevel() <= (ll)) {                              \
			logs::logMsg((ll), (fn), __LINE__, false, __VA_ARGS__); \
		}                                                               \
	} while (0)

namespace user {

namespace {

constexpr uint32_t kInvalidId = UINT32_MAX;
constexpr char kNewUidPath[] = "/usr/bin/newuidmap";
constexpr char kNewGidPath[] = "/usr/bin/newgidmap";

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

namespace {

bool hasDirectMap(const std::vector<idmap_t>& maps) {
	for (const auto& map : maps) {
		if (!map.use_newidmap) {
			return true;
		}
	}
	return false;
}

// A writer without CAP_SETGID over the namespace's parent may write a gid
// map only after setgroups has been denied in it; the set-uid program does
// that itself. Root has that capability when it writes a child's map, but
// not for its own map (mode EXECVE): it is inside the new namespace then.
bool setGroupsDeny(tvk_t* tvk, pid_t pid) {
	const bool privileged = tvk->orig_euid == 0 && pid != getpid();
	if (privileged || !hasDirectMap(tvk->gids)) {
		return true;
	}
	const std::string path = "/proc/" + std::to_string(pid) + "/setgroups";
	static const char kDeny[] = "deny";
	if (!util::writeBufToFile(path.c_str(), kDeny, sizeof(kDeny) - 1, O_WRONLY | O_CLOEXEC)) {
		LOG_E("util::writeBufToFile('%s', '%s') failed", path.c_str(), kDeny);
		return false;
	}
	return true;
}

// Every direct entry as one "inside outside count" line, written with one
// write: the kernel accepts a map file only once and only whole.
bool writeMapSelf(
    const std::vector<idmap_t>& maps, pid_t pid, const char* file, const char* fn) {
	std::string text;
	for (const auto& map : maps) {
		if (!map.use_newidmap) {
			util::StrAppend(&text, "%" PRIu32 " %" PRIu32 " %" PRIu64 "\n", map.inside_id,
			    map.outside_id, map.count);
		}
	}
	if (text.empty()) {
		return true;
	}
	const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
	STEP_LOG(fn, logs::DEBUG, "Writing '%s' to '%s'", text.c_str(), path.c_str());
	if (!util::writeBufToFile(path.c_str(), text.data(), text.size(), O_WRONLY | O_CLOEXEC)) {
		STEP_LOG(fn, logs::ERROR, "util::writeBufToFile('%s', '%s') failed", path.c_str(),
		    text.c_str());
		return false;
	}
	return true;
}

// newuidmap/newgidmap <pid> followed by one triple per set-uid entry.
bool writeMapExternal(
    const std::vector<idmap_t>& maps, pid_t pid, const char* prog, const char* fn) {
	std::vector<std::string> args = {prog, std::to_string(pid)};
	for (const auto& map : maps) {
		if (map.use_newidmap) {
			args.push_back(std::to_string(map.inside_id));
			args.push_back(std::to_string(map.outside_id));
			args.push_back(std::to_string(map.count));
		}
	}
	if (args.size() == 2) {
		return true;
	}
	if (subproc::systemExe(args, environ) != 0) {
		STEP_LOG(fn, logs::ERROR, "'%s' failed", prog);
		return false;
	}
	return true;
}

bool gidMapSelf(tvk_t* tvk, pid_t pid) {
	return writeMapSelf(tvk->gids, pid, "gid_map", __func__);
}

bool gidMapExternal(tvk_t* tvk, pid_t pid) {
	return writeMapExternal(tvk->gids, pid, kNewGidPath, __func__);
}

bool uidMapSelf(tvk_t* tvk, pid_t pid) {
	return writeMapSelf(tvk->uids, pid, "uid_map", __func__);
}

bool uidMapExternal(tvk_t* tvk, pid_t pid) {
	return writeMapExternal(tvk->uids, pid, kNewUidPath, __func__);
}

// Raw system calls: they change only the calling thread, and the libc
// wrappers would try to reach threads that a cloned child does not have.
bool setResGid(gid_t gid) {
	LOG_D("setresgid(%d)", (int)gid);
	if (util::syscall(__NR_setresgid, gid, gid, gid) == -1) {
		PLOG_W("setresgid(%d)", (int)gid);
		return false;
	}
	return true;
}

bool setResUid(uid_t uid) {
	LOG_D("setresuid(%d)", (int)uid);
	if (util::syscall(__NR_setresuid, uid, uid, uid) == -1) {
		PLOG_W("setresuid(%d)", (int)uid);
		return false;
	}
	return true;
}

}  // namespace

bool initNsFromParent(tvk_t* tvk, pid_t pid) {
	if (!tvk->cfg.clone_newuser()) {
		return true;
	}
	return setGroupsDeny(tvk, pid) && gidMapSelf(tvk, pid) && gidMapExternal(tvk, pid) &&
	       uidMapSelf(tvk, pid) && uidMapExternal(tvk, pid);
}

bool initNsFromChild(tvk_t* tvk) {
	if (!tvk->cfg.clone_newuser() && tvk->orig_euid != 0) {
		return true;
	}
	// Keep the capabilities when the uid changes; caps::initNs trims them.
	if (prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_NO_SETUID_FIXUP, 0, 0, 0) == -1) {
		PLOG_E("prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_NO_SETUID_FIXUP)");
		return false;
	}

	// Supplementary groups exist only outside a new user namespace: inside
	// one they could not be mapped.
	std::vector<gid_t> groups;
	if (!tvk->cfg.clone_newuser()) {
		for (size_t i = 1; i < tvk->gids.size(); i++) {
			groups.push_back(tvk->gids[i].inside_id);
		}
	}
	std::string groups_txt = "[";
	for (size_t i = 0; i < groups.size(); i++) {
		util::StrAppend(&groups_txt, "%s%u", i == 0 ? "" : ", ", (unsigned)groups[i]);
	}
	groups_txt.append("]");

	const gid_t gid = tvk->gids.empty() ? getgid() : tvk->gids[0].inside_id;
	const uid_t uid = tvk->uids.empty() ? getuid() : tvk->uids[0].inside_id;
	if (!setResGid(gid)) {
		PLOG_E("setresgid(%lu)", (unsigned long)gid);
		return false;
	}

	LOG_D("setgroups(%zu, %s)", groups.size(), groups_txt.c_str());
	if (util::syscall(__NR_setgroups, groups.size(), (uintptr_t)groups.data()) == -1) {
		// Inside a user namespace setgroups may be denied; an empty list
		// then changes nothing that matters.
		if (!groups.empty()) {
			PLOG_E("setgroups(%zu, %s) failed", groups.size(), groups_txt.c_str());
			return false;
		}
		PLOG_D("setgroups(%zu, %s) failed", groups.size(), groups_txt.c_str());
	}

	if (!setResUid(uid)) {
		PLOG_E("setresuid(%lu)", (unsigned long)uid);
		return false;
	}
	if (prctl(PR_SET_SECUREBITS, 0, 0, 0, 0) == -1) {
		PLOG_E("prctl(PR_SET_SECUREBITS, 0)");
		return false;
	}
	return true;
}

bool initNs(tvk_t* tvk) {
	return initNsFromChild(tvk);
}

}  // namespace user

#undef STEP_LOG
