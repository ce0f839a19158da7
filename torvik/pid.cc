// The PID namespace. A cloned child is itself the first process of its new
// namespace. In mode EXECVE the launcher only unshared one: its next child
// becomes the namespace's init, and when that init dies no further process
// can start there. So the launcher first starts a dummy init that does
// nothing but reap the orphans it inherits. The launcher waits until the
// init has asked for the parent-death signal: a program that ended before
// that would leave the init behind for good.
#include "pid.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "logs.h"
#include "subproc.h"
#include "util.h"

namespace pid {

namespace {

[[noreturn]] void runDummyInit(int ready_fd) {
	if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) == -1) {
		PLOG_W("(prctl(PR_SET_PDEATHSIG, SIGKILL) failed");
	}
	close(ready_fd);
	if (prctl(PR_SET_NAME, "ns-init", 0UL, 0UL, 0UL) == -1) {
		PLOG_W("(prctl(PR_SET_NAME, 'init') failed");
	}
	if (prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL) == -1) {
		PLOG_W("(prctl(PR_SET_DUMPABLE, 0) failed");
	}
	// SA_NOCLDWAIT: the kernel reaps the children, no wait loop needed.
	struct sigaction sa = {};
	sa.sa_handler = SIG_DFL;
	sa.sa_flags = SA_NOCLDWAIT | SA_NOCLDSTOP;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGCHLD, &sa, nullptr) == -1) {
		PLOG_W("Couldn't set sighandler for SIGCHLD");
	}
	for (;;) {
		pause();
	}
}

}  // namespace

bool initNs(tvk_t* tvk) {
	if (tvk->cfg.mode() != torvik::EXECVE || !tvk->cfg.clone_newpid()) {
		return true;
	}
	LOG_D("Creating a dummy 'init' process");
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) == -1) {
		PLOG_E("pipe2(O_CLOEXEC)");
		return false;
	}
	util::Fd rd(ready[0]);
	util::Fd wr(ready[1]);
	pid_t pid = subproc::cloneProc(CLONE_FS, 0);
	if (pid == -1) {
		PLOG_E("Couldn't create a dummy init process");
		return false;
	}
	if (pid == 0) {
		rd.reset();
		runDummyInit(wr.get());
	}
	// End of file once the init has closed its end (or has died).
	wr.reset();
	char c;
	TEMP_FAILURE_RETRY(read(rd.get(), &c, 1));
	rd.reset();
	LOG_D("Created a dummy 'init' process with PID=%d", (int)pid);
	return true;
}

}  // namespace pid
