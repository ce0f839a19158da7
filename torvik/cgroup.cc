// Cgroup v1 limits of a jailed process, used when cgroup v2 is not.
//
// The launcher, after the clone and before the child is released, makes a
// group "TORVIK.<pid>" inside the configured parent group of each controller
// that a limit needs (memory, pids, net_cls, cpu, in that order), writes the
// controller's files and only then moves the process into the group. At
// reaping the groups are removed. The parent groups must exist already. The
// child has nothing to do.
#include "cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "logs.h"
#include "util.h"

namespace cgroup {

namespace {

// One control file and the value to write into it.
struct setting_t {
	const char* file;
	std::string value;
	const char* descr;
};

// One controller in use with its files, in writing order.
struct controller_t {
	const std::string* mount;
	const std::string* parent;
	std::vector<setting_t> settings;
};

// The memory-plus-swap limit: a swap limit, when set, overrides the
// configured memory-plus-swap value.
uint64_t memswLimit(const tvk_t* tvk) {
	if (tvk->cfg.cgroup_mem_swap_max() >= 0) {
		return tvk->cfg.cgroup_mem_max() + (uint64_t)tvk->cfg.cgroup_mem_swap_max();
	}
	return tvk->cfg.cgroup_mem_memsw_max();
}

// The controllers that the configured limits need, in set-up order.
std::vector<controller_t> controllersInUse(const tvk_t* tvk, bool warn) {
	const auto& cfg = tvk->cfg;
	std::vector<controller_t> ctls;

	const uint64_t mem_max = cfg.cgroup_mem_max();
	const uint64_t memsw_max = memswLimit(tvk);
	if (mem_max != 0 || memsw_max != 0) {
		controller_t c{&cfg.cgroup_mem_mount(), &cfg.cgroup_mem_parent(),
		    {{"memory.oom_control", "0", "memory cgroup oom control"}}};
		if (mem_max != 0) {
			c.settings.push_back({"memory.limit_in_bytes", std::to_string(mem_max),
			    "memory cgroup max limit"});
			if (memsw_max != 0) {
				c.settings.push_back({"memory.memsw.limit_in_bytes",
				    std::to_string(memsw_max), "memory+Swap cgroup max limit"});
			}
		} else if (warn) {
			// The kernel refuses a memory-plus-swap limit below the memory
			// limit, and an unset memory limit is the largest there is.
			LOG_W("A memory+swap limit of %" PRIu64
			      " needs a memory limit (cgroup_mem_max): not set",
			    memsw_max);
		}
		ctls.push_back(std::move(c));
	}
	if (cfg.cgroup_pids_max() != 0) {
		ctls.push_back({&cfg.cgroup_pids_mount(), &cfg.cgroup_pids_parent(),
		    {{"pids.max", std::to_string(cfg.cgroup_pids_max()), "pids cgroup max limit"}}});
	}
	if (cfg.cgroup_net_cls_classid() != 0) {
		char classid[16];
		snprintf(classid, sizeof(classid), "0x%x", cfg.cgroup_net_cls_classid());
		ctls.push_back({&cfg.cgroup_net_cls_mount(), &cfg.cgroup_net_cls_parent(),
		    {{"net_cls.classid", classid, "net_cls cgroup classid"}}});
	}
	if (cfg.cgroup_cpu_ms_per_sec() != 0) {
		// Microseconds per one-second period, in 64 bits: no wrap for any quota.
		uint64_t quota_us = (uint64_t)cfg.cgroup_cpu_ms_per_sec() * 1000U;
		ctls.push_back({&cfg.cgroup_cpu_mount(), &cfg.cgroup_cpu_parent(),
		    {{"cpu.cfs_period_us", "1000000", "cpu period"},
			{"cpu.cfs_quota_us", std::to_string(quota_us), "cpu quota"}}});
	}
	return ctls;
}

std::string groupPath(const controller_t& c, pid_t pid) {
	return *c.mount + "/" + *c.parent + "/TORVIK." + std::to_string(pid);
}

bool createCgroup(const std::string& path, pid_t pid) {
	LOG_D("Create %s for pid=%d", util::StrQuote(path).c_str(), (int)pid);
	if (mkdir(path.c_str(), 0700) == -1 && errno != EEXIST) {
		PLOG_W("mkdir(%s, 0700) failed", util::StrQuote(path).c_str());
		return false;
	}
	return true;
}

bool writeToCgroup(const std::string& path, const std::string& value, const std::string& descr) {
	LOG_D("Setting %s to '%s'", util::StrQuote(path).c_str(), value.c_str());
	if (!util::writeBufToFile(
		path.c_str(), value.data(), value.size(), O_WRONLY | O_CLOEXEC)) {
		LOG_W("Could not update %s", descr.c_str());
		return false;
	}
	return true;
}

bool addPidToTaskList(const std::string& group, pid_t pid) {
	std::string tasks = group + "/tasks";
	std::string pid_str = std::to_string(pid);
	LOG_D("Adding pid='%s' to %s", pid_str.c_str(), util::StrQuote(tasks).c_str());
	return writeToCgroup(tasks, pid_str, "'" + tasks + "' task list");
}

void removeCgroup(const std::string& path) {
	LOG_D("Remove %s", util::StrQuote(path).c_str());
	if (rmdir(path.c_str()) == -1) {
		PLOG_W("rmdir(%s) failed", util::StrQuote(path).c_str());
	}
}

}  // namespace

bool initNsFromParent(tvk_t* tvk, pid_t pid) {
	for (const controller_t& c : controllersInUse(tvk, /* warn= */ true)) {
		const std::string group = groupPath(c, pid);
		if (!createCgroup(group, pid)) {
			return false;
		}
		for (const setting_t& s : c.settings) {
			if (!writeToCgroup(group + "/" + s.file, s.value, s.descr)) {
				return false;
			}
		}
		// Joined last, so the process never runs without the limits.
		if (!addPidToTaskList(group, pid)) {
			return false;
		}
	}
	return true;
}

void finishFromParent(tvk_t* tvk, pid_t pid) {
	for (const controller_t& c : controllersInUse(tvk, /* warn= */ false)) {
		removeCgroup(groupPath(c, pid));
	}
}

bool initNs() {
	return true;
}

}  // namespace cgroup
