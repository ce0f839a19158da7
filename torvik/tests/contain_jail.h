// A small launcher for the containment tests: the same parent and child
// halves as a real launch, without the launcher's other modules.
#ifndef TORVIK_TESTS_CONTAIN_JAIL_H
#define TORVIK_TESTS_CONTAIN_JAIL_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "torvik.h"

namespace containtest {

// An unprivileged user with a subordinate id range, removed again at the end.
class FixtureUser {
       public:
	FixtureUser();
	~FixtureUser();
	FixtureUser(const FixtureUser&) = delete;
	FixtureUser& operator=(const FixtureUser&) = delete;

	bool ok() const { return ok_; }
	uid_t uid = 0;
	gid_t gid = 0;
	uint32_t subuid = 0;
	uint32_t subgid = 0;

       private:
	std::string name_;
	bool ok_ = false;
};

// Where a jail run stopped: one of the child's steps, or the exec.
enum Step {
	kSetupFd = 1,
	kUser,
	kPid,
	kUts,
	kDropPrivs,
	kCpu,
	kTsc,
	kLimits,
	kEnv,
	kFdsCoe,
	kExec,
	kParentMaps = 50,  // the parent's id-map step failed
};

struct JailRun {
	// The exit code of the jailed process: 100 + Step when a step failed,
	// 128 + signal when killed, -1 on a timeout.
	int code = -1;
	std::string out;  // its standard output
	// Whether every process holding that output ended: nothing left behind.
	bool out_closed = false;
	std::string log;  // the launcher's log, both halves
	// What the parent saw of the child's setgroups and gid_map files after
	// writing the maps.
	std::string parent_setgroups;
	std::string parent_gid_map;
	// The probe's "key=value" lines.
	std::map<std::string, std::string> report() const;
};

// The child unshares the user, UTS, PID and IPC namespaces that tvk->cfg
// asks for.
struct JailSpec {
	std::vector<std::string> argv;
	// Run the parent half as this user (uid 0: as the test, root).
	const FixtureUser* as_user = nullptr;
	// Descriptor numbers (10 to 599) the child opens before the steps (not
	// passed unless listed in tvk.openfds).
	std::vector<int> extra_fds;
	// Personality set in the child before the steps.
	unsigned long preset_persona = 0;
	// Before the close-on-exec step, take away its better methods: close_range
	// fails with ENOSYS, and an open with the flags that the listing of
	// "/proc/self/fd" uses fails with EACCES.
	bool no_close_range = false;
	bool no_fd_dir = false;
};

JailRun runJail(tvk_t* tvk, const JailSpec& spec);

// The "key=value" lines of a probe report.
std::map<std::string, std::string> parseReport(const std::string& out);

// A record as the command-line parser leaves it for "run as root".
tvk_t rootTvk();

}  // namespace containtest

#endif  // TORVIK_TESTS_CONTAIN_JAIL_H
