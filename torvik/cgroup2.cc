// Cgroup v2 limits of a jailed process, all done by the launcher.
//
// At start-up: detection (the file-system magic of cgroupv2_mount) and the
// preparation of the hierarchy's root group, which must enable the memory,
// pids and cpu controllers for its children. The kernel refuses that with
// EBUSY while the root holds processes of a nested hierarchy; the launcher
// then moves itself into a child group of its own and tries once more.
//
// Per jail, after the clone and before the child is released: the group
// "TORVIK.<pid>" below the root; the process joins it before the limits are
// written. At reaping the group is removed.
#include "cgroup2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "logs.h"
#include "util.h"

namespace cgroup2 {

namespace {

constexpr unsigned int kCgroup2SuperMagic = 0x63677270;

// The limits the configuration asks for, derived the same way everywhere.
struct limits_t {
	int64_t swap_max;  // negative: none
	bool memory;
	bool pids;
	bool cpu;
};

limits_t getLimits(const tvk_t* tvk) {
	limits_t l;
	l.swap_max = tvk->cfg.cgroup_mem_memsw_max() != 0
			 ? (int64_t)(tvk->cfg.cgroup_mem_memsw_max() - tvk->cfg.cgroup_mem_max())
			 : tvk->cfg.cgroup_mem_swap_max();
	l.memory = tvk->cfg.cgroup_mem_max() != 0 || l.swap_max >= 0;
	l.pids = tvk->cfg.cgroup_pids_max() != 0;
	l.cpu = tvk->cfg.cgroup_cpu_ms_per_sec() != 0;
	return l;
}

std::string jailGroup(const tvk_t* tvk, pid_t pid) {
	return tvk->cfg.cgroupv2_mount() + "/TORVIK." + std::to_string(pid);
}

// Control files are written whole and never created.
bool writeCtl(const std::string& path, const std::string& value, bool log_errors) {
	return util::writeBufToFile(path.c_str(), value.data(), value.size(), O_WRONLY, log_errors);
}

bool createCgroup(const std::string& path, pid_t pid) {
	LOG_D("Create '%s' for pid=%d", path.c_str(), (int)pid);
	if (mkdir(path.c_str(), 0700) == -1 && errno != EEXIST) {
		PLOG_W("mkdir('%s', 0700) failed", path.c_str());
		return false;
	}
	return true;
}

bool addPidToProcList(const std::string& path, pid_t pid) {
	std::string pid_str = std::to_string(pid);
	LOG_D("Adding pid='%s' to cgroup.procs", pid_str.c_str());
	if (!writeCtl(path + "/cgroup.procs", pid_str, /* log_errors= */ true)) {
		LOG_W("Could not update cgroup.procs");
		return false;
	}
	return true;
}

bool writeToCgroup(const std::string& group, const std::string& name, const std::string& value) {
	LOG_I("Setting '%s' to '%s'", name.c_str(), value.c_str());
	if (!writeCtl(group + "/" + name, value, /* log_errors= */ true)) {
		LOG_W("Could not update %s", name.c_str());
		return false;
	}
	return true;
}

void removeCgroup(const std::string& path) {
	LOG_D("Remove '%s'", path.c_str());
	if (rmdir(path.c_str()) == -1) {
		PLOG_W("rmdir('%s') failed", path.c_str());
	}
}

bool moveSelfIntoChildCgroup(const tvk_t* tvk) {
	pid_t self = getpid();
	std::string child = tvk->cfg.cgroupv2_mount() + "/TORVIK_SELF." + std::to_string(self);
	LOG_I("torvik is moving itself to a new child cgroup: %s\n", child.c_str());
	// 0 in cgroup.procs stands for the writing process itself.
	return createCgroup(child, self) && addPidToProcList(child, 0);
}

bool enableCgroupSubtree(const tvk_t* tvk, const char* controller, pid_t pid) {
	const std::string& mount = tvk->cfg.cgroupv2_mount();
	LOG_D("Enable cgroup.subtree_control +'%s' to '%s' for pid=%d", controller, mount.c_str(),
	    (int)pid);
	std::string path = mount + "/cgroup.subtree_control";
	std::string val = std::string("+") + controller;
	if (writeCtl(path, val, /* log_errors= */ false)) {
		return true;
	}
	if (errno == EBUSY) {
		if (!moveSelfIntoChildCgroup(tvk)) {
			return false;
		}
		if (writeCtl(path, val, /* log_errors= */ true)) {
			return true;
		}
	}
	LOG_E("Could not apply '%s' to cgroup.subtree_control in '%s'. torvik MUST be run from "
	      "root and the cgroup mount path must refer to the root/host cgroup to use cgroupv2. "
	      "If you use Docker, you may need to run the container with --cgroupns=host so that "
	      "torvik can access the host/root cgroupv2 hierarchy. An alternative is mounting (or "
	      "remounting) the cgroupv2 filesystem but using the flag is just simpler.",
	    val.c_str(), mount.c_str());
	return false;
}

// Whether the blank-separated list names the controller as a whole word.
bool listsController(const std::string& list, const std::string& controller) {
	std::istringstream words(list);
	std::string w;
	while (words >> w) {
		if (w == controller) {
			return true;
		}
	}
	return false;
}

}  // namespace

bool detectCgroupv2(tvk_t* tvk) {
	const std::string& mount = tvk->cfg.cgroupv2_mount();
	struct statfs buf;
	if (statfs(mount.c_str(), &buf) == -1) {
		LOG_D("statfs %s failed with %d", mount.c_str(), errno);
		tvk->cfg.set_use_cgroupv2(false);
		return false;
	}
	tvk->cfg.set_use_cgroupv2((unsigned int)buf.f_type == kCgroup2SuperMagic);
	return true;
}

bool setup(tvk_t* tvk) {
	const limits_t l = getLimits(tvk);
	std::vector<const char*> needed;
	if (l.memory) {
		needed.push_back("memory");
	}
	if (l.pids) {
		needed.push_back("pids");
	}
	if (l.cpu) {
		needed.push_back("cpu");
	}

	std::string path = tvk->cfg.cgroupv2_mount() + "/cgroup.subtree_control";
	char buf[64] = {};
	ssize_t len = util::readFromFile(path.c_str(), buf, sizeof(buf) - 1);
	if (len < 0) {
		LOG_W("cgroupv2 setup: Could not read root subtree_control");
		return false;
	}
	std::string enabled(buf, len);

	bool all_enabled = true;
	for (const char* c : needed) {
		all_enabled = all_enabled && listsController(enabled, c);
	}
	if (all_enabled) {
		return true;
	}
	for (const char* c : needed) {
		if (!enableCgroupSubtree(tvk, c, getpid())) {
			return false;
		}
	}
	return true;
}

bool initNsFromParent(tvk_t* tvk, pid_t pid) {
	const limits_t l = getLimits(tvk);
	const std::string group = jailGroup(tvk, pid);

	// Each block puts the process into the group before writing its limits.
	if (l.memory) {
		if (!createCgroup(group, pid) || !addPidToProcList(group, pid)) {
			return false;
		}
		if (tvk->cfg.cgroup_mem_max() != 0 &&
		    !writeToCgroup(group, "memory.max", std::to_string(tvk->cfg.cgroup_mem_max()))) {
			return false;
		}
		if (l.swap_max >= 0 &&
		    !writeToCgroup(group, "memory.swap.max", std::to_string(l.swap_max))) {
			return false;
		}
	}
	if (l.pids) {
		if (!createCgroup(group, pid) || !addPidToProcList(group, pid) ||
		    !writeToCgroup(group, "pids.max", std::to_string(tvk->cfg.cgroup_pids_max()))) {
			return false;
		}
	}
	if (l.cpu) {
		// Microseconds per one-second period, in 64 bits: no wrap for any quota.
		uint64_t quota_us = (uint64_t)tvk->cfg.cgroup_cpu_ms_per_sec() * 1000U;
		if (!createCgroup(group, pid) || !addPidToProcList(group, pid) ||
		    !writeToCgroup(group, "cpu.max", std::to_string(quota_us) + " 1000000")) {
			return false;
		}
	}
	return true;
}

void finishFromParent(tvk_t* tvk, pid_t pid) {
	const limits_t l = getLimits(tvk);
	if (l.memory || l.pids || l.cpu) {
		removeCgroup(jailGroup(tvk, pid));
	}
}

}  // namespace cgroup2
