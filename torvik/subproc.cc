// Launching one jailed process, and the table of the running ones.
//
// The parent (runChild) and the child (newProc) meet over a socket pair whose
// two ends are close-on-exec, so a successful exec of the program shows up in
// the parent as end of file:
//
//   child                                   parent
//   OOM score, descriptors, signals         records the process
//   [user-mode net: TUN fd -> parent]       network side (pasta / engine)
//   waits for 'D'                   <----   cgroup, id maps, 'D'
//   containment steps, environment
//   [notification filter: fd -> parent,     [starts the monitor, 'D']
//    waits for 'D']
//   main filter, exec                       reads until end of file
//   on any failure: 'E', status 255         'E': the launch failed
//
// In mode EXECVE the launcher unshares the namespaces and runs the child's
// column itself: no socket, no record, no network side.
//
// Between the raw clone and the exec the child runs on a copy of a launcher
// that may have other threads (monitor, network engines); a lock one of them
// held at the clone stays held in the child forever. What the child of this
// file needs (the argument array, the texts it logs) is therefore built
// before the clone, and the child's log lines carry the time of the clone
// instead of converting the time (which takes such a lock) line by line.
#include "subproc.h"

#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cgroup.h"
#include "cgroup2.h"
#include "contain.h"
#include "logs.h"
#include "net.h"
#include "sandbox.h"
#include "unotify/unotify.h"
#include "user.h"
#include "util.h"

namespace subproc {

namespace {

constexpr uint64_t kCloneClearSighand = 0x100000000ULL;

const util::flagName_t cloneFlags[] = {
    {0x80, "CLONE_NEWTIME"},
    {0x100, "CLONE_VM"},
    {0x200, "CLONE_FS"},
    {0x400, "CLONE_FILES"},
    {0x800, "CLONE_SIGHAND"},
    {0x1000, "CLONE_PIDFD"},
    {0x2000, "CLONE_PTRACE"},
    {0x4000, "CLONE_VFORK"},
    {0x8000, "CLONE_PARENT"},
    {0x10000, "CLONE_THREAD"},
    {0x20000, "CLONE_NEWNS"},
    {0x40000, "CLONE_SYSVSEM"},
    {0x80000, "CLONE_SETTLS"},
    {0x100000, "CLONE_PARENT_SETTID"},
    {0x200000, "CLONE_CHILD_CLEARTID"},
    {0x400000, "CLONE_DETACHED"},
    {0x800000, "CLONE_UNTRACED"},
    {0x1000000, "CLONE_CHILD_SETTID"},
    {0x2000000, "CLONE_NEWCGROUP"},
    {0x4000000, "CLONE_NEWUTS"},
    {0x8000000, "CLONE_NEWIPC"},
    {0x10000000, "CLONE_NEWUSER"},
    {0x20000000, "CLONE_NEWPID"},
    {0x40000000, "CLONE_NEWNET"},
    {0x80000000, "CLONE_IO"},
    {0x100000000, "CLONE_CLEAR_SIGHAND"},
    {0x200000000, "CLONE_INTO_CGROUP"},
};

// The kernel's clone3 argument record in its first, 88-byte form.
struct clone_args_t {
	uint64_t flags;
	uint64_t pidfd;
	uint64_t child_tid;
	uint64_t parent_tid;
	uint64_t exit_signal;
	uint64_t stack;
	uint64_t stack_size;
	uint64_t tls;
	uint64_t set_tid;
	uint64_t set_tid_size;
	uint64_t cgroup;
};
static_assert(sizeof(clone_args_t) == 88, "clone_args, version 1");

// How long a process may take to end after a forwarded signal before it gets
// SIGKILL: a PID-namespace init without a handler ignores it.
constexpr int kKillGraceMs = 3000;

// Dispositions the launcher changes; the child restores them.
constexpr int kResetSignals[] = {
    SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGCHLD, SIGTERM, SIGTTIN, SIGTTOU, SIGPIPE};

// What the child needs to execute the program and report doing so, built
// before the clone (see the top of this file).
struct exec_t {
	std::vector<const char*> argv;  // null-terminated
	std::string path_q;             // the quoted program path
	std::string args_txt;           // the quoted arguments, DEBUG only
	std::string peer_txt;           // the connection's peer
	std::string time_txt;           // the time stamp of the child's log lines
};

exec_t prepareExec(tvk_t* tvk, int netfd) {
	exec_t exe;
	for (const auto& arg : tvk->argv) {
		exe.argv.push_back(arg.c_str());
	}
	exe.argv.push_back(nullptr);
	exe.path_q = util::StrQuote(tvk->cfg.exec_bin().path());
	if (logs::getLogLevel() <= logs::DEBUG) {
		exe.args_txt = concatArgs(exe.argv);
	}
	exe.peer_txt = net::connToText(netfd, /* remote= */ true, nullptr);
	exe.time_txt = util::timeToStr(time(nullptr));
	return exe;
}

uint64_t nsFlags(const torvik::TorvikConfig& cfg) {
	const struct {
		bool on;
		uint64_t flag;
	} switches[] = {
	    {cfg.clone_newnet(), CLONE_NEWNET},
	    {cfg.clone_newuser(), CLONE_NEWUSER},
	    {cfg.clone_newns(), CLONE_NEWNS},
	    {cfg.clone_newpid(), CLONE_NEWPID},
	    {cfg.clone_newipc(), CLONE_NEWIPC},
	    {cfg.clone_newuts(), CLONE_NEWUTS},
	    {cfg.clone_newcgroup(), CLONE_NEWCGROUP},
	    {cfg.clone_newtime(), CLONE_NEWTIME},
	};
	uint64_t flags = 0;
	for (const auto& sw : switches) {
		if (sw.on) {
			flags |= sw.flag;
		}
	}
	return flags;
}

bool resetEnv() {
	for (int sig : kResetSignals) {
		if (signal(sig, SIG_DFL) == SIG_ERR) {
			PLOG_W("signal(%s, SIG_DFL)", util::sigName(sig).c_str());
			return false;
		}
	}
	sigset_t empty;
	sigemptyset(&empty);
	if (sigprocmask(SIG_SETMASK, &empty, nullptr) == -1) {
		PLOG_W("sigprocmask(SIG_SET, empty)");
		return false;
	}
	return true;
}

// True when exactly one byte 'D' arrived.
bool waitForDone(int fd) {
	char c;
	return util::readFromFd(fd, &c, sizeof(c)) == 1 && c == kSubprocDoneChar;
}

bool sendDone(int fd) {
	if (!util::writeToFd(fd, &kSubprocDoneChar, sizeof(kSubprocDoneChar))) {
		LOG_E("Couldn't signal the new process via a socketpair");
		return false;
	}
	return true;
}

// Mode EXECVE: the parent's cgroup and id-map steps, on the launcher itself.
bool initSelf(tvk_t* tvk) {
	pid_t self = getpid();
	if (!user::initNsFromParent(tvk, self)) {
		LOG_E("Couldn't initialize user namespace for pid=%d", self);
		return false;
	}
	if (tvk->cfg.use_cgroupv2()) {
		if (!cgroup2::initNsFromParent(tvk, self)) {
			LOG_E("Couldn't initialize cgroup 2 user namespace for pid=%d", self);
			return false;
		}
	} else if (!cgroup::initNsFromParent(tvk, self)) {
		LOG_E("Couldn't initialize cgroup user namespace for pid=%d", self);
		return false;
	}
	return true;
}

// The child's side of a launch; returns only on failure.
void runProc(tvk_t* tvk, const exec_t& exe, int fd_in, int fd_out, int fd_err, int pipefd) {
	if (tvk->cfg.has_oom_score_adj()) {
		char score[16];
		int len = snprintf(score, sizeof(score), "%" PRId32, tvk->cfg.oom_score_adj());
		if (!util::writeBufToFile("/proc/self/oom_score_adj", score, len, O_WRONLY)) {
			LOG_W("Couldn't set /proc/self/oom_score_adj to '%s'", score);
		}
	}
	if (!contain::setupFD(tvk, fd_in, fd_out, fd_err)) {
		return;
	}
	if (!resetEnv()) {
		return;
	}

	if (pipefd == -1) {
		if (!initSelf(tvk)) {
			return;
		}
	} else {
		if (!net::initChildPreSync(tvk, pipefd)) {
			return;
		}
		// Handshake: the parent has set up the network side, the cgroup and
		// the id maps, which the containment steps rely on.
		if (!waitForDone(pipefd)) {
			return;
		}
	}

	if (!contain::containProc(tvk)) {
		return;
	}
	if (!tvk->cfg.keep_env()) {
		clearenv();
	}
	for (const auto& env : tvk->cfg.envar()) {
		// The record outlives the exec; putenv keeps the pointer.
		if (putenv(const_cast<char*>(env.c_str())) != 0) {
			PLOG_W("putenv(%s)", util::StrQuote(env).c_str());
		}
	}

	LOG_I("Executing %s for '%s'", exe.path_q.c_str(), exe.peer_txt.c_str());
	LOG_D("Exec: %s, Args: [%s]", exe.path_q.c_str(), exe.args_txt.c_str());

	// The filters come last: after them the child may no longer be able to
	// make the calls above.
	if (!sandbox::applyPolicy(tvk, pipefd)) {
		return;
	}

	char* const* argv = const_cast<char* const*>(exe.argv.data());
	if (tvk->cfg.exec_bin().exec_fd()) {
		util::syscall(__NR_execveat, (uintptr_t)tvk->exec_fd, (uintptr_t)"", (uintptr_t)argv,
		    (uintptr_t)environ, AT_EMPTY_PATH);
	} else {
		execv(tvk->cfg.exec_bin().path().c_str(), argv);
	}
	PLOG_E("execve(%s) failed", exe.path_q.c_str());
}

void addProc(tvk_t* tvk, pid_t pid, int netfd) {
	pids_t p = {};
	p.start_time = time(nullptr);
	p.remote_txt = net::connToText(netfd, /* remote= */ true, &p.remote_addr);
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/syscall", (int)pid);
	p.pid_syscall_fd = TEMP_FAILURE_RETRY(open(path, O_RDONLY | O_CLOEXEC));
	p.pasta_pid = -1;

	if (tvk->pids.count(pid) != 0) {
		LOG_F("pid=%d already exists", (int)pid);
	}
	auto it = tvk->pids.emplace(pid, std::move(p)).first;
	LOG_D("Added pid=%d with start time %u to the queue for IP: '%s'", (int)pid,
	    (unsigned)it->second.start_time, it->second.remote_txt.c_str());
}

// The parent's side of the launch up to the last 'D'; false when the launch
// failed. A failed cgroup ends the launcher, with _exit: other threads may
// still run, and no static destructor should run under them.
bool initParent(tvk_t* tvk, pid_t pid, int fd) {
	if (!net::initParent(tvk, pid, fd)) {
		LOG_E("Couldn't initialize net namespace for pid=%d", (int)pid);
		return false;
	}
	if (tvk->cfg.use_cgroupv2()) {
		if (!cgroup2::initNsFromParent(tvk, pid)) {
			LOG_E("Couldn't initialize cgroup 2 user namespace for pid=%d", (int)pid);
			_exit(0xff);
		}
	} else if (!cgroup::initNsFromParent(tvk, pid)) {
		LOG_E("Couldn't initialize cgroup user namespace for pid=%d", (int)pid);
		_exit(0xff);
	}
	if (!user::initNsFromParent(tvk, pid)) {
		LOG_E("Couldn't initialize user namespace for pid=%d", (int)pid);
		return false;
	}
	if (!sendDone(fd)) {
		return false;
	}
	// Only the first monitored launch of a run hands a listener over.
	if (!sandbox::unotifyPending(tvk)) {
		return true;
	}

	int unotify_fd = util::recvFd(fd);
	if (unotify_fd == -1) {
		LOG_E("Failed to receive unotif_fd from child");
		return false;
	}
	sandbox::unotifyHandedOver();
	LOG_D("Received unotif_fd=%d from child", unotify_fd);
	if (!unotify::start(tvk, unotify_fd)) {
		LOG_E("Failed to start unotify thread");
		close(unotify_fd);
		return false;
	}
	return sendDone(fd);
}

// Run time in whole seconds; a start in the future (clock set back) counts
// as no time at all rather than as an enormous one.
uint64_t runTime(time_t now, time_t start) {
	return now > start ? (uint64_t)(now - start) : 0;
}

// The report without the record's system-call file.
void seccompViolation(const siginfo_t& si) {
	LOG_W("pid=%d SiStatus:%d SiUid:%d SiUtime:%ld SiStime:%ld (If SiStatus==31 (SIGSYS), "
	      "then see 'dmesg' or 'journalctl -ek' for possible auditd report with more data)",
	    si.si_pid, si.si_status, (int)si.si_uid, (long)si.si_utime, (long)si.si_stime);
}

void seccompViolation(tvk_t* tvk, const siginfo_t& si) {
	LOG_W("pid=%d committed a syscall/seccomp violation and exited with SIGSYS", si.si_pid);

	auto it = tvk->pids.find(si.si_pid);
	if (it == tvk->pids.end()) {
		seccompViolation(si);
		LOG_E("Couldn't find pid element in the subproc list for pid=%d", si.si_pid);
		return;
	}

	char buf[4096];
	ssize_t len = util::readFromFd(it->second.pid_syscall_fd, buf, sizeof(buf) - 1);
	if (len <= 0) {
		seccompViolation(si);
		return;
	}
	buf[len] = '\0';

	ptrdiff_t nr;
	ptrdiff_t arg[6];
	ptrdiff_t sp;
	ptrdiff_t pc;
	int n = sscanf(buf, "%td %tx %tx %tx %tx %tx %tx %tx %tx", &nr, &arg[0], &arg[1],
	    &arg[2], &arg[3], &arg[4], &arg[5], &sp, &pc);
	if (n == 9) {
		LOG_W("pid=%d, Syscall number:%td, Arguments:%#tx, %#tx, %#tx, %#tx, %#tx, %#tx, "
		      "SP:%#tx, PC:%#tx, si_status:%d",
		    si.si_pid, nr, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5], sp, pc,
		    si.si_status);
	} else if (n == 3) {
		// Not inside a system call: -1, the stack pointer, the program counter.
		LOG_W("pid=%d SiStatus:%d SiUid:%d SiUtime:%ld SiStime:%ld SP:%#tx, PC:%#tx (If "
		      "SiStatus==31 (SIGSYS), then see 'dmesg' or 'journalctl -ek' for possible "
		      "auditd report with more data)",
		    si.si_pid, si.si_status, (int)si.si_uid, (long)si.si_utime, (long)si.si_stime,
		    arg[0], arg[1]);
	} else {
		seccompViolation(si);
	}
}

int64_t monotonicMs() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to timeout_ms for pid to end, without reaping it. True also when
// pid cannot be waited for at all.
bool waitForExit(pid_t pid, int timeout_ms) {
	const int64_t deadline = monotonicMs() + timeout_ms;
	for (;;) {
		siginfo_t si = {};
		if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == -1) {
			if (errno != EINTR) {
				return true;
			}
		} else if (si.si_pid == pid) {
			return true;
		}
		if (monotonicMs() >= deadline) {
			return false;
		}
		struct timespec ts = {0, 20 * 1000 * 1000};
		nanosleep(&ts, nullptr);
	}
}

// The two-argument reapProc, also telling whether pid was reaped.
int reapOne(tvk_t* tvk, pid_t pid, bool should_wait, bool* reaped) {
	*reaped = false;
	int status;
	pid_t ret = TEMP_FAILURE_RETRY(wait4(pid, &status, should_wait ? 0 : WNOHANG, nullptr));
	if (ret != pid) {
		return 0;
	}
	*reaped = true;

	if (tvk->cfg.use_cgroupv2()) {
		cgroup2::finishFromParent(tvk, pid);
	} else {
		cgroup::finishFromParent(tvk, pid);
	}

	for (auto& [jail_pid, p] : tvk->pids) {
		if (p.pasta_pid > 0 && p.pasta_pid == pid) {
			LOG_W("Pasta process %d exited unexpectedly with status %d. Killing the jail.",
			    (int)pid, WEXITSTATUS(status));
			kill(jail_pid, SIGKILL);
			p.pasta_pid = -1;
			return WEXITSTATUS(status);
		}
	}

	auto it = tvk->pids.find(pid);
	const std::string remote_txt = it != tvk->pids.end() ? it->second.remote_txt : "[UNKNOWN]";
	if (WIFEXITED(status)) {
		LOG_I("pid=%d (%s) exited with status: %d, (PIDs left: %d)", (int)pid,
		    remote_txt.c_str(), WEXITSTATUS(status), countProc(tvk) - 1);
		removeProc(tvk, pid);
		return WEXITSTATUS(status);
	}
	if (WIFSIGNALED(status)) {
		LOG_I("pid=%d (%s) terminated with signal: %s (%d), (PIDs left: %d)", (int)pid,
		    remote_txt.c_str(), util::sigName(WTERMSIG(status)).c_str(), WTERMSIG(status),
		    countProc(tvk) - 1);
		removeProc(tvk, pid);
		return 128 + WTERMSIG(status);
	}
	return 0;
}

}  // namespace

// The plain-clone fall-back brings its child back into cloneProc through
// env, on its copy of the caller's stack; cloneStack carries only the short
// way from the clone to the jump, from its middle so that either direction
// of stack growth fits.
static uint8_t cloneStack[128 * 1024] __attribute__((aligned(16)));
static thread_local sigjmp_buf env;

int cloneFunc(void*) {
	siglongjmp(env, 1);
}

pid_t cloneProc(uint64_t flags, int exit_signal) {
	if (flags & CLONE_VM) {
		LOG_E("Cannot use clone(flags & CLONE_VM)");
		errno = 0;
		return -1;
	}
	if (flags & CLONE_NEWTIME) {
		LOG_W("CLONE_NEWTIME reuqested, but it's only supported with the unshare() mode "
		      "(-Me)");
	}

	clone_args_t ca = {};
	ca.flags = flags | kCloneClearSighand;
	ca.exit_signal = (uint64_t)(exit_signal & 0xff);
	long ret = util::syscall(__NR_clone3, (uintptr_t)&ca, sizeof(ca));
	if (ret != -1) {
		return (pid_t)ret;
	}
	// Kernels before 5.5 do not know CLONE_CLEAR_SIGHAND.
	ca.flags = flags;
	ret = util::syscall(__NR_clone3, (uintptr_t)&ca, sizeof(ca));
	if (ret != -1) {
		return (pid_t)ret;
	}
	if (errno != ENOSYS) {
		return -1;
	}
	if (flags & CLONE_NEWTIME) {
		LOG_E("CLONE_NEWTIME was requested but clone3() is not supported");
		errno = 0;
		return -1;
	}

	if (sigsetjmp(env, 1) == 0) {
		LOG_D("Cloning process with flags:%s", cloneFlagsToStr(flags).c_str());
		int clone_flags = (int)(uint32_t)(flags | (uint64_t)(exit_signal & 0xff));
		return clone(cloneFunc, cloneStack + sizeof(cloneStack) / 2, clone_flags, nullptr);
	}
	// The child, back from cloneFunc.
	return 0;
}

std::string cloneFlagsToStr(uint64_t flags) {
	return util::flagsToStr(flags, cloneFlags);
}

std::string concatArgs(const std::vector<const char*>& argv) {
	std::string ret;
	for (const char* arg : argv) {
		if (arg == nullptr) {
			continue;
		}
		if (!ret.empty()) {
			ret.append(", ");
		}
		ret.append(util::StrQuote(arg));
	}
	return ret;
}

void newProc(tvk_t* tvk, int netfd, int fd_in, int fd_out, int fd_err, int pipefd) {
	runProc(tvk, prepareExec(tvk, netfd), fd_in, fd_out, fd_err, pipefd);
}

pid_t runChild(tvk_t* tvk, int netfd, int fd_in, int fd_out, int fd_err) {
	if (!net::limitConns(tvk, netfd)) {
		return 0;
	}
	const uint64_t flags = nsFlags(tvk->cfg);

	if (tvk->cfg.mode() == torvik::EXECVE) {
		LOG_D("unshare(flags: %s)", cloneFlagsToStr(flags).c_str());
		if (unshare((int)flags) == -1) {
			PLOG_F("unshare(%s)", cloneFlagsToStr(flags).c_str());
		}
		newProc(tvk, netfd, fd_in, fd_out, fd_err, -1);
		LOG_F("Launching new process failed");
		_exit(0xff);
	}

	LOG_D("Creating new process with clone flags:%s and exit_signal:SIGCHLD",
	    cloneFlagsToStr(flags).c_str());
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) {
		PLOG_E("socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC) failed");
		return -1;
	}
	util::Fd child_fd(sv[0]);
	util::Fd parent_fd(sv[1]);
	const exec_t exe = prepareExec(tvk, netfd);

	pid_t pid = cloneProc(flags, SIGCHLD);
	if (pid == 0) {
		logs::useFixedTime(exe.time_txt.c_str());
		parent_fd.reset();
		runProc(tvk, exe, fd_in, fd_out, fd_err, child_fd.get());
		// No SIGPIPE when the parent gave up on us already: end with 255.
		TEMP_FAILURE_RETRY(send(
		    child_fd.get(), &kSubprocErrorChar, sizeof(kSubprocErrorChar), MSG_NOSIGNAL));
		LOG_F("Launching child process failed");
		_exit(0xff);
	}
	child_fd.reset();
	if (pid == -1) {
		PLOG_W("clone(flags=%s) failed", cloneFlagsToStr(flags).c_str());
		int saved = errno;
		parent_fd.reset();
		errno = saved;
		return -1;
	}

	addProc(tvk, pid, netfd);
	if (!initParent(tvk, pid, parent_fd.get())) {
		// The child reads end of file instead of 'D' and ends by itself.
		return -1;
	}

	// Until the exec closes the child's end. Reads repeat on EINTR (the
	// launcher's timer): a read given up early would lose an 'E'.
	pid_t result = pid;
	char c;
	while (TEMP_FAILURE_RETRY(read(parent_fd.get(), &c, sizeof(c))) == 1) {
		if (c == kSubprocErrorChar) {
			LOG_W("Received error message from the child process before it has been "
			      "executed");
			result = -1;
			break;
		}
	}
	return result;
}

int systemExe(const std::vector<std::string>& args, char** envp) {
	std::vector<char*> argv;
	for (const auto& arg : args) {
		argv.push_back(const_cast<char*>(arg.c_str()));
	}
	argv.push_back(nullptr);

	int sv[2];
	if (pipe2(sv, O_CLOEXEC) == -1) {
		PLOG_W("pipe2(sv, O_CLOEXEC");
		return -1;
	}
	// fork resets the allocator's locks in the child, not the time
	// conversion's (see the top of this file).
	const std::string time_txt = util::timeToStr(time(nullptr));
	util::Fd rd(sv[0]);
	util::Fd wr(sv[1]);
	pid_t pid = fork();
	if (pid == -1) {
		PLOG_W("fork()");
		return -1;
	}
	if (pid == 0) {
		logs::useFixedTime(time_txt.c_str());
		rd.reset();
		execve(argv[0], argv.data(), envp);
		PLOG_W("execve('%s')", argv[0]);
		util::writeToFd(wr.get(), "A", 1);
		_exit(0);
	}

	wr.reset();
	char b;
	const bool exec_failed = util::readFromFd(rd.get(), &b, sizeof(b)) == 1;
	if (exec_failed) {
		LOG_W("Couldn't execute '%s'", argv[0]);
	}
	rd.reset();

	for (;;) {
		int status;
		if (TEMP_FAILURE_RETRY(wait4(pid, &status, __WALL, nullptr)) == -1) {
			PLOG_W("wait4(pid=%d)", (int)pid);
			return -1;
		}
		if (WIFEXITED(status)) {
			LOG_D("pid=%d exited with exit code: %d", (int)pid, WEXITSTATUS(status));
			if (exec_failed) {
				return -1;
			}
			return WEXITSTATUS(status) == 0 ? 0 : 1;
		}
		if (WIFSIGNALED(status)) {
			LOG_W("pid=%d killed by signal: %d (%s)", (int)pid, WTERMSIG(status),
			    util::sigName(WTERMSIG(status)).c_str());
			return 2;
		}
		LOG_W("Unknown exit status: %d", status);
	}
}

int countProc(tvk_t* tvk) {
	return (int)tvk->pids.size();
}

void displayProc(tvk_t* tvk) {
	LOG_I("Total number of spawned namespaces: %d", countProc(tvk));
	const time_t now = time(nullptr);
	const uint64_t limit = tvk->cfg.time_limit();
	for (const auto& [pid, p] : tvk->pids) {
		const uint64_t run = runTime(now, p.start_time);
		const std::string left =
		    limit == 0 ? "unlimited" : std::to_string(run < limit ? limit - run : 0);
		LOG_I("pid=%d, Remote host: %s, Run time: %ld sec. (time left: %s s.)", (int)pid,
		    p.remote_txt.c_str(), (long)run, left.c_str());
	}
}

int reapProc(tvk_t* tvk, int pid, bool should_wait) {
	bool reaped;
	return reapOne(tvk, pid, should_wait, &reaped);
}

int reapProc(tvk_t* tvk) {
	int rv = 0;
	for (;;) {
		siginfo_t si = {};
		if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == -1 || si.si_pid == 0) {
			break;
		}
		if (si.si_code == CLD_KILLED && si.si_status == SIGSYS) {
			seccompViolation(tvk, si);
		}
		bool reaped;
		rv = reapOne(tvk, si.si_pid, /* should_wait= */ false, &reaped);
		if (!reaped) {
			// Reported but not collectable: asking again would report it again.
			break;
		}
	}

	const uint64_t limit = tvk->cfg.time_limit();
	if (tvk->pids.empty() || limit == 0) {
		return rv;
	}
	const time_t now = time(nullptr);
	for (const auto& [pid, p] : tvk->pids) {
		const uint64_t run = runTime(now, p.start_time);
		if (run < limit) {
			continue;
		}
		LOG_I("pid=%d run time >= time limit (%ld >= %lu) (%s). Killing it", (int)pid,
		    (long)run, (unsigned long)limit, p.remote_txt.c_str());
		// A stopped process would not act on SIGKILL before it runs again.
		kill(pid, SIGCONT);
		LOG_D("Sent SIGCONT to pid=%d", (int)pid);
		kill(pid, SIGKILL);
		LOG_D("Sent SIGKILL to pid=%d", (int)pid);
	}
	return rv;
}

void removeProc(tvk_t* tvk, int pid) {
	auto it = tvk->pids.find(pid);
	if (it == tvk->pids.end()) {
		LOG_W("pid=%d doesn't exist ?", pid);
		return;
	}
	pids_t& p = it->second;
	if (p.pasta_pid > 0) {
		LOG_D("Killing pasta pid=%d", (int)p.pasta_pid);
		kill(p.pasta_pid, SIGKILL);
		TEMP_FAILURE_RETRY(waitpid(p.pasta_pid, nullptr, 0));
	}
	LOG_D("Removed pid=%d from the queue (IP:'%s', start time:'%s')", pid,
	    p.remote_txt.c_str(), util::timeToStr(p.start_time).c_str());
	if (p.pid_syscall_fd != -1) {
		close(p.pid_syscall_fd);
	}
	tvk->pids.erase(it);
}

void killAndReapAll(tvk_t* tvk, int sig) {
	while (!tvk->pids.empty()) {
		const pid_t pid = tvk->pids.begin()->first;
		const pid_t pasta_pid = tvk->pids.begin()->second.pasta_pid;
		if (pasta_pid > 0) {
			kill(pasta_pid, SIGKILL);
		}
		if (kill(pid, sig) == -1) {
			removeProc(tvk, pid);
			continue;
		}
		if (sig != SIGKILL && !waitForExit(pid, kKillGraceMs)) {
			LOG_W("pid=%d still runs %d ms after %s, sending SIGKILL", (int)pid, kKillGraceMs,
			    util::sigName(sig).c_str());
			kill(pid, SIGKILL);
		}
		reapProc(tvk, pid, /* should_wait= */ true);
		if (tvk->pids.count(pid) != 0) {
			// Not a child of ours to wait for: drop it, so that the loop ends.
			removeProc(tvk, pid);
		}
	}
}

}  // namespace subproc
