// Containment steps that the child runs on itself after the parent has sent
// 'D' (in mode EXECVE, the launcher on itself), in a fixed order: ids first
// (the maps are in place by then), the namespaces' own set-up, then
// privileges, CPUs, TSC, limits and process attributes, and last the
// close-on-exec marks, so that no step opens a descriptor that would leak
// into the program. setupFD runs earlier, before the handshake.
#include "contain.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "caps.h"
#include "cgroup.h"
#include "config.h"
#include "cpu.h"
#include "logs.h"
#include "mnt.h"
#include "net.h"
#include "pid.h"
#include "user.h"
#include "util.h"
#include "uts.h"

namespace contain {

namespace {

// The descriptor is opened without O_CLOEXEC; it is containMakeFdsCOE() that later keeps the spare
// number from the program.
int openDevNull() {
	return TEMP_FAILURE_RETRY(open("/dev/null", O_RDWR));
}

// Descriptors 0 to 2 get no special treatment: they too survive execve() only when openfds lists
// them.
bool isPassed(tvk_t* tvk, int fd) {
	return std::find(tvk->openfds.begin(), tvk->openfds.end(), fd) != tvk->openfds.end();
}

// Marks everything, then clears the mark on the passed descriptors.
bool containMakeFdsCOERange(tvk_t* tvk) {
	if (!util::makeRangeCOE(0, UINT_MAX)) {
		return false;
	}
	for (int fd : tvk->openfds) {
		if (!containMakeFdCOE(fd, /* pass= */ true)) {
			return false;
		}
	}
	return true;
}

// Fallback that visits just the descriptors open now, as listed by the kernel. Any false return
// sends containMakeFdsCOE() on to the fixed-range loop.
bool containMakeFdsCOEProc(tvk_t* tvk) {
	int dirfd = open("/proc/self/fd", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
	if (dirfd == -1) {
		PLOG_D("open('/proc/self/fd', O_DIRECTORY|O_RDONLY|O_CLOEXEC)");
		return false;
	}
	DIR* dir = fdopendir(dirfd);
	if (dir == nullptr) {
		PLOG_W("fdopendir(fd=%d)", dirfd);
		// A successful fdopendir() takes ownership of dirfd, so it is closed by hand only on this
		// path; afterwards closedir() in DirCloser does it on every return.
		close(dirfd);
		return false;
	}
	struct DirCloser {
		DIR* d;
		~DirCloser() { closedir(d); }
	} closer{dir};

	for (;;) {
		// readdir() returns null both at the end and on error, and only errno tells them apart. It
		// is reset on each round because calls in the loop body may have left a value behind.
		errno = 0;
		struct dirent* entry = readdir(dir);
		if (entry == nullptr) {
			break;
		}
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
			continue;
		}
		errno = 0;
		char* end = nullptr;
		long fd = strtol(entry->d_name, &end, 10);
		// The INT_MAX bound keeps the casts to int below from changing the number. A name that
		// fails the test is skipped and does not end the scan.
		if (errno != 0 || *end != '\0' || fd < 0 || fd > INT_MAX) {
			PLOG_W("Cannot convert /proc/self/fd/%s to a number", entry->d_name);
			continue;
		}
		// containMakeFdCOE() takes a closed descriptor as success, so this probe is what makes a
		// listed but unusable number fail the whole method.
		if (TEMP_FAILURE_RETRY(fcntl((int)fd, F_GETFD, 0)) == -1) {
			PLOG_D("fcntl(fd=%d, F_GETFD, 0)", (int)fd);
			return false;
		}
		if (!containMakeFdCOE((int)fd, isPassed(tvk, (int)fd))) {
			return false;
		}
	}
	if (errno != 0) {
		PLOG_D("readdir('/proc/self/fd')");
		return false;
	}
	return true;
}

// Last resort, needing neither /proc nor a new descriptor. It covers numbers 0 to 1023; gaps are
// harmless because containMakeFdCOE() returns true on EBADF.
bool containMakeFdsCOENaive(tvk_t* tvk) {
	for (int fd = 0; fd < 1024; fd++) {
		if (!containMakeFdCOE(fd, isPassed(tvk, fd))) {
			return false;
		}
	}
	return true;
}

}  // namespace

bool setupFD(tvk_t* tvk, int fd_in, int fd_out, int fd_err) {
	if (tvk->cfg.stderr_to_null()) {
		LOG_D("Redirecting fd=2 (STDERR_FILENO) to /dev/null");
		if ((fd_err = openDevNull()) == -1) {
			PLOG_E("open('/dev/null', O_RDWR");
			return false;
		}
	}
	if (tvk->cfg.silent()) {
		LOG_D("Redirecting fd=0-2 (STDIN/OUT/ERR_FILENO) to /dev/null");
		// One descriptor serves all three streams and replaces the choice made for stderr above,
		// so silent wins when both options are set.
		if ((fd_in = fd_out = fd_err = openDevNull()) == -1) {
			PLOG_E("open('/dev/null', O_RDWR)");
			return false;
		}
	}
	const struct {
		int fd;
		int target;
		const char* name;
	} moves[] = {
	    {fd_in, STDIN_FILENO, "STDIN_FILENO"},
	    {fd_out, STDOUT_FILENO, "STDOUT_FILENO"},
	    {fd_err, STDERR_FILENO, "STDERR_FILENO"},
	};
	// A descriptor already at its target number is left alone: with inputs 5, 1, 2 and neither
	// option set, the only call is dup2(5, 0).
	for (const auto& m : moves) {
		if (m.fd != m.target && TEMP_FAILURE_RETRY(dup2(m.fd, m.target)) == -1) {
			PLOG_E("dup2(%d, %s)", m.fd, m.name);
			return false;
		}
	}
	return true;
}

// Stops at the first step that fails and undoes nothing, so false leaves the process partly
// contained.
bool containProc(tvk_t* tvk) {
	// The parent has written the id maps: the credentials can change now.
	if (!user::initNsFromChild(tvk)) {
		return false;
	}
	if (!pid::initNs(tvk)) {
		return false;
	}
	if (!mnt::initNs(tvk)) {
		return false;
	}
	if (!net::initNsFromChild(tvk)) {
		return false;
	}
	if (!uts::initNs(tvk)) {
		return false;
	}
	if (!cgroup::initNs()) {
		return false;
	}
	// Needs the final ids, and comes after every step that needs privileges.
	if (!containDropPrivs(tvk)) {
		return false;
	}
	if (!cpu::initCpu(tvk)) {
		return false;
	}
	if (!containTSC(tvk->cfg.disable_tsc())) {
		return false;
	}
	if (!containSetLimits(tvk)) {
		return false;
	}
	if (!containPrepareEnv(tvk)) {
		return false;
	}
	// Last, so that nothing opened above reaches the program.
	return containMakeFdsCOE(tvk);
}

// no_new_privs cannot be unset and is inherited across fork and execve. Failing to set it is only
// logged; the result comes from the capability step alone.
bool containDropPrivs(tvk_t* tvk) {
	if (!tvk->cfg.disable_no_new_privs() && prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == -1) {
		PLOG_W("prctl(PR_SET_NO_NEW_PRIVS, 1)");
	}
	return caps::initNs(tvk);
}

// With PR_TSC_SIGSEGV, reading the time stamp counter raises SIGSEGV. When disable_tsc is false
// the inherited setting stays.
bool containTSC(bool disable_tsc) {
	if (disable_tsc && prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0UL, 0UL, 0UL) == -1) {
		PLOG_E("prctl(PR_SET_TSC, PR_TSC_SIGSEGV)");
		return false;
	}
	return true;
}

bool containSetLimits(tvk_t* tvk) {
	const auto& c = tvk->cfg;
	if (c.disable_rl()) {
		return true;
	}
	// Multiplier for limits configured in MiB: an rlimit_as of 4096 of kind VALUE becomes 4096 *
	// 1048576 = 4294967296 bytes. RLIMIT_MEMLOCK counts in KiB, so 64 becomes 65536.
	constexpr unsigned long kMiB = 1024UL * 1024UL;
	const struct {
		int res;
		uint64_t val;
		torvik::RLimit kind;
		unsigned long mul;
		const char* name;
	} limits[] = {
	    {RLIMIT_AS, c.rlimit_as(), c.rlimit_as_type(), kMiB, "RLIMIT_AS"},
	    {RLIMIT_CORE, c.rlimit_core(), c.rlimit_core_type(), kMiB, "RLIMIT_CORE"},
	    {RLIMIT_CPU, c.rlimit_cpu(), c.rlimit_cpu_type(), 1UL, "RLIMIT_CPU"},
	    {RLIMIT_FSIZE, c.rlimit_fsize(), c.rlimit_fsize_type(), kMiB, "RLIMIT_FSIZE"},
	    {RLIMIT_NOFILE, c.rlimit_nofile(), c.rlimit_nofile_type(), 1UL, "RLIMIT_NOFILE"},
	    {RLIMIT_NPROC, c.rlimit_nproc(), c.rlimit_nproc_type(), 1UL, "RLIMIT_NPROC"},
	    {RLIMIT_STACK, c.rlimit_stack(), c.rlimit_stack_type(), kMiB, "RLIMIT_STACK"},
	    {RLIMIT_MEMLOCK, c.rlimit_memlock(), c.rlimit_memlock_type(), 1024UL,
	        "RLIMIT_MEMLOCK"},
	    {RLIMIT_RTPRIO, c.rlimit_rtprio(), c.rlimit_rtprio_type(), 1UL, "RLIMIT_RTPRIO"},
	    {RLIMIT_MSGQUEUE, c.rlimit_msgqueue(), c.rlimit_msgqueue_type(), 1UL,
	        "RLIMIT_MSGQUEUE "},
	};
	for (const auto& l : limits) {
		struct rlimit64 rl;
		// Soft and hard limit get the same value, so the program cannot raise it again without
		// CAP_SYS_RESOURCE. For the kind INF the configured number is ignored.
		rl.rlim_cur = rl.rlim_max = config::adjustRLimit(l.res, l.kind, l.val, l.mul);
		if (util::setrlimit(l.res, rl) == -1) {
			PLOG_E("util::setrlimit(0, %s, %lu)", l.name, (unsigned long)rl.rlim_cur);
			return false;
		}
	}
	return true;
}

bool containPrepareEnv(tvk_t* tvk) {
	const auto& c = tvk->cfg;
	// The kernel kills this process when its parent dies. It clears this setting when the
	// effective ids change, so the call has to follow the credential change in containProc().
	if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) == -1) {
		PLOG_E("prctl(PR_SET_PDEATHSIG, SIGKILL)");
		return false;
	}
	// The flags combine into one mask: READ_IMPLIES_EXEC (0x400000) with ADDR_NO_RANDOMIZE
	// (0x40000) gives 0x440000. A mask of 0 skips the call and keeps the inherited persona.
	unsigned long persona = 0;
	persona |= c.persona_addr_compat_layout() ? ADDR_COMPAT_LAYOUT : 0;
	persona |= c.persona_mmap_page_zero() ? MMAP_PAGE_ZERO : 0;
	persona |= c.persona_read_implies_exec() ? READ_IMPLIES_EXEC : 0;
	persona |= c.persona_addr_limit_3gb() ? ADDR_LIMIT_3GB : 0;
	persona |= c.persona_addr_no_randomize() ? ADDR_NO_RANDOMIZE : 0;
	if (persona != 0 && personality(persona) == -1) {
		PLOG_E("personality(%lx)", persona);
		return false;
	}
	LOG_D("setpriority(%d)", c.nice_level());
	errno = 0;
	// A refused nice level, such as a lower one without privilege, is logged and does not stop the
	// launch.
	if (setpriority(PRIO_PROCESS, 0, c.nice_level()) == -1 && errno != 0) {
		PLOG_W("setpriority(%d)", c.nice_level());
	}
	if (!c.skip_setsid()) {
		// A new session has no controlling terminal, which separates the program from the
		// launcher's one.
		setsid();
	}
	return true;
}

// Tries the methods in turn until one succeeds. A method that stopped half-way does no harm, since
// the next one sets the mark afresh on each descriptor it visits.
bool containMakeFdsCOE(tvk_t* tvk) {
	if (containMakeFdsCOERange(tvk)) {
		return true;
	}
	if (containMakeFdsCOEProc(tvk)) {
		return true;
	}
	if (containMakeFdsCOENaive(tvk)) {
		return true;
	}
	LOG_E("Couldn't mark relevant file-descriptors as close-on-exec with any known method");
	return false;
}

bool containMakeFdCOE(int fd, bool pass) {
	int flags = TEMP_FAILURE_RETRY(fcntl(fd, F_GETFD, 0));
	if (flags == -1) {
		// A number that is not open has nothing to leak, so it counts as done; the fixed-range
		// loop and passed descriptors that are closed rely on this.
		if (errno == EBADF) {
			return true;
		}
		PLOG_W("fcntl(fd=%d, F_GETFD, 0)", fd);
		return false;
	}
	if (pass) {
		LOG_D("fd=%d will be passed to the child process", fd);
		// Clearing is needed as well as setting: the descriptor may have been opened
		// close-on-exec, or marked a moment ago by the range method.
		flags &= ~FD_CLOEXEC;
	} else {
		LOG_D("fd=%d will be closed before execve()", fd);
		flags |= FD_CLOEXEC;
	}
	if (TEMP_FAILURE_RETRY(fcntl(fd, F_SETFD, flags)) == -1) {
		PLOG_E("Could not set FD_CLOEXEC for fd=%d", fd);
		return false;
	}
	return true;
}

}  // namespace contain
