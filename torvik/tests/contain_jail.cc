/*
 * Runs one program through the containment steps and hands back its exit code, output and log.
 * runJail forks a process that becomes the parent half; that one may switch to the fixture user
 * and forks the child half, which unshares its namespaces. The two halves meet over a socket pair:
 * the child sends 'R' once it has unshared, the parent writes the id maps and answers 'D', and
 * only then do the steps and the exec follow. Exit codes carry a failure out: 100 + Step for a
 * step, 91 to 99 for trouble in the launcher itself.
 */
#include "contain_jail.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <sys/stat.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "contain.h"
#include "cpu.h"
#include "logs.h"
#include "pid.h"
#include "test_util.h"
#include "user.h"
#include "uts.h"

namespace containtest {

namespace {

int runCmd(const std::string& cmd) {
	int st = system((cmd + " >/dev/null 2>&1").c_str());
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The start of name's range in /etc/subuid or /etc/subgid; 0 if none.
uint32_t subStart(const char* file, const std::string& name) {
	std::ifstream in(file);
	std::string line;
	while (std::getline(in, line)) {
		// The colon ends the match, so "tvkc12" does not take the line of "tvkc123". From
		// "tvkc12:100000:65536" strtoul reads 100000 and stops at the next colon.
		if (line.rfind(name + ":", 0) == 0) {
			return (uint32_t)strtoul(line.c_str() + name.size() + 1, nullptr, 10);
		}
	}
	return 0;
}

// Exit code of a wait status, -1 when pid did not end in time (then killed).
int waitCode(pid_t pid, int timeout_ms) {
	int status = 0;
	// Time is counted in sleeps of 5 ms, not by the clock, so a busy machine waits somewhat longer
	// than timeout_ms.
	for (int waited = 0;; waited += 5) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid) {
			break;
		}
		if (waited >= timeout_ms) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			return -1;
		}
		usleep(5000);
	}
	return testutil::exitCode(status);
}

// A filter that fails close_range and/or the open flags that the listing of
// /proc/self/fd uses; everything else is allowed.
bool blockFdMethods(bool close_range, bool fd_dir) {
	const uint32_t kDirFlags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;
	// Jump offsets count from the following instruction. A close_range call falls into the first
	// return; other calls skip it and are compared with openat, and what is not openat skips three
	// more to the final allow. The flags must equal kDirFlags exactly: an openat with one more
	// flag passes.
	struct sock_filter f[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K,
	        close_range ? SECCOMP_RET_ERRNO | ENOSYS : SECCOMP_RET_ALLOW),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDirFlags, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, fd_dir ? SECCOMP_RET_ERRNO | EACCES : SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {(unsigned short)(sizeof(f) / sizeof(f[0])), f};
	// Without CAP_SYS_ADMIN the kernel takes a filter only after no_new_privs is set, hence the
	// order. Both outlive the exec, so the program runs under them too.
	return prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0 &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0UL, 0UL) == 0;
}

// The child half: the steps in the order of a launch, then the program.
[[noreturn]] void childHalf(tvk_t* tvk, const JailSpec& spec, int sync, int out_fd) {
	const auto& cfg = tvk->cfg;
	// CLONE_NEWPID does not move the caller: only its later children enter the new PID namespace,
	// the first of them as pid 1.
	int flags = (cfg.clone_newuser() ? CLONE_NEWUSER : 0) |
	            (cfg.clone_newuts() ? CLONE_NEWUTS : 0) |
	            (cfg.clone_newpid() ? CLONE_NEWPID : 0) | (cfg.clone_newipc() ? CLONE_NEWIPC : 0);
	if (unshare(flags) == -1) {
		_exit(99);
	}
	char c = 'R';
	// Blocks until the id maps are written. If the parent half ends first, read gives 0 and the
	// child leaves too.
	if (write(sync, &c, 1) != 1 || read(sync, &c, 1) != 1 || c != 'D') {
		_exit(98);
	}
	// Has to precede the steps: the limits step lowers the open files to 32 by default, after
	// which dup2 onto 50 would fail. The pipes' own descriptors stay open as well and must also be
	// gone after the exec.
	for (int fd : spec.extra_fds) {
		int p[2];
		if (pipe(p) == -1 || dup2(p[0], fd) == -1) {
			_exit(97);
		}
	}
	if (spec.preset_persona != 0) {
		personality(spec.preset_persona);
	}
	int devnull = open("/dev/null", O_RDONLY);
	// The host name is set before privileges are dropped, as sethostname needs CAP_SYS_ADMIN in
	// the namespace.
	const std::pair<Step, bool (*)(tvk_t*)> steps[] = {
	    {kUser, user::initNsFromChild},
	    {kPid, pid::initNs},
	    {kUts, uts::initNs},
	    {kDropPrivs, contain::containDropPrivs},
	    {kCpu, cpu::initCpu},
	    {kTsc, [](tvk_t* t) { return contain::containTSC(t->cfg.disable_tsc()); }},
	    {kLimits, contain::containSetLimits},
	    {kEnv, contain::containPrepareEnv},
	};
	if (!contain::setupFD(tvk, devnull, out_fd, out_fd)) {
		_exit(100 + kSetupFd);
	}
	for (const auto& [step, fn] : steps) {
		if (!fn(tvk)) {
			_exit(100 + step);
		}
	}
	// Installed after the other steps, so that the descriptor step is the first to meet the
	// filter.
	if ((spec.no_close_range || spec.no_fd_dir) &&
	    !blockFdMethods(spec.no_close_range, spec.no_fd_dir)) {
		_exit(91);
	}
	if (!contain::containMakeFdsCOE(tvk)) {
		_exit(100 + kFdsCoe);
	}
	std::vector<char*> argv;
	for (const auto& a : spec.argv) {
		argv.push_back(const_cast<char*>(a.c_str()));
	}
	argv.push_back(nullptr);
	execv(argv[0], argv.data());
	_exit(100 + kExec);
}

// The parent half, in its own process so that it can become another user.
[[noreturn]] void parentHalf(tvk_t* tvk, const JailSpec& spec, int out_fd,
    const std::string& report_path) {
	if (spec.as_user != nullptr) {
		const FixtureUser& u = *spec.as_user;
		// The uid goes last: once it is no longer 0, the process may not change its groups or gid.
		if (setgroups(0, nullptr) == -1 || setresgid(u.gid, u.gid, u.gid) == -1 ||
		    setresuid(u.uid, u.uid, u.uid) == -1) {
			_exit(96);
		}
		// The child's procfs files must belong to the user, not to root.
		prctl(PR_SET_DUMPABLE, 1UL, 0UL, 0UL, 0UL);
	}
	tvk->orig_uid = getuid();
	tvk->orig_euid = geteuid();
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) {
		_exit(95);
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[1]);
		childHalf(tvk, spec, sv[0], out_fd);
	}
	// With this copy closed, a child that dies early makes the read below return 0. A failed
	// unshare therefore shows as 94, not as the child's own 99.
	close(sv[0]);
	close(out_fd);
	char c = 0;
	if (read(sv[1], &c, 1) != 1 || c != 'R') {
		_exit(94);
	}
	const bool maps_ok = user::initNsFromParent(tvk, pid);
	// Taken while the child still waits for 'D', and also when the maps failed, so that tests can
	// see a half-done state. The NUL parts the two texts.
	std::ofstream rep(report_path);
	rep << testutil::readFile("/proc/" + std::to_string(pid) + "/setgroups") << '\0'
	    << testutil::readFile("/proc/" + std::to_string(pid) + "/gid_map");
	rep.close();
	if (!maps_ok) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		_exit(100 + kParentMaps);
	}
	c = 'D';
	if (write(sv[1], &c, 1) != 1) {
		_exit(93);
	}
	int code = waitCode(pid, 20000);
	// An exit status cannot be negative, so a timeout travels as 92.
	_exit(code < 0 ? 92 : code);
}

}  // namespace

FixtureUser::FixtureUser() {
	name_ = "tvkc" + std::to_string(getpid());
	// Other tests may hold the password file lock for a moment.
	for (int i = 0; i < 100 && !ok_; i++) {
		int rc = runCmd("useradd -M -U -s /usr/sbin/nologin " + name_);
		ok_ = rc == 0;
		if (rc == 9) {  // already there: a leftover of an earlier run
			runCmd("userdel " + name_);
		}
		if (!ok_) {
			usleep(50000);
		}
	}
	struct passwd* pw = ok_ ? getpwnam(name_.c_str()) : nullptr;
	// An account without subordinate ranges also counts as not ok; the destructor removes it all
	// the same.
	if (pw == nullptr) {
		ok_ = false;
		return;
	}
	uid = pw->pw_uid;
	gid = pw->pw_gid;
	subuid = subStart("/etc/subuid", name_);
	subgid = subStart("/etc/subgid", name_);
	ok_ = subuid != 0 && subgid != 0;
}

FixtureUser::~FixtureUser() {
	// Ends early when userdel succeeds or the name is no longer known, which covers a user that
	// was never created.
	for (int i = 0; i < 100 && runCmd("userdel " + name_) != 0 &&
	                getpwnam(name_.c_str()) != nullptr;
	     i++) {
		usleep(50000);
	}
}

std::map<std::string, std::string> JailRun::report() const {
	return parseReport(out);
}

std::map<std::string, std::string> parseReport(const std::string& out) {
	std::map<std::string, std::string> ret;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		// Splits at the first '=', so a value may hold more of them. Lines without one are
		// skipped, and of a repeated key the last value stays.
		size_t eq = line.find('=');
		if (eq != std::string::npos) {
			ret[line.substr(0, eq)] = line.substr(eq + 1);
		}
	}
	return ret;
}

JailRun runJail(tvk_t* tvk, const JailSpec& spec) {
	testutil::TempDir dir;
	chmod(dir.path().c_str(), 0755);
	const std::string log_path = dir.file("log");
	const std::string rep_path = dir.file("parent");
	// Writable by the fixture user too.
	testutil::writeFile(rep_path, "");
	chmod(rep_path.c_str(), 0666);
	int out[2];
	if (pipe2(out, O_CLOEXEC) == -1) {
		return {};
	}
	// Otherwise text still buffered would exist in both processes after the fork.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(out[0]);
		// Not close-on-exec: the child's stdout. High, away from the
		// descriptor numbers that tests open in the child.
		int w = fcntl(out[1], F_DUPFD, 600);
		// Set up before parentHalf may change user, who could not create a file in this directory.
		logs::logFile(log_path, 2);
		logs::setLogLevel(logs::DEBUG);
		parentHalf(tvk, spec, w, rep_path);
	}
	// While this copy is open, the read loop can never see the end of the output.
	close(out[1]);
	JailRun run;
	char buf[4096];
	ssize_t n;
	struct pollfd pfd = {out[0], POLLIN, 0};
	// Gives up after 10 seconds without output. End of file comes only when the last holder of the
	// write end is gone, so a process left behind in the jail leaves out_closed false.
	while (poll(&pfd, 1, 10000) == 1 && (n = read(out[0], buf, sizeof(buf))) >= 0) {
		if (n == 0) {
			run.out_closed = true;
			break;
		}
		run.out.append(buf, n);
	}
	close(out[0]);
	run.code = waitCode(pid, 20000);
	run.log = testutil::readFile(log_path);
	std::string rep = testutil::readFile(rep_path);
	size_t nul = rep.find('\0');
	// No NUL means that the parent half stopped before its report; both fields then stay empty.
	if (nul != std::string::npos) {
		run.parent_setgroups = rep.substr(0, nul);
		run.parent_gid_map = rep.substr(nul + 1);
	}
	return run;
}

tvk_t rootTvk() {
	tvk_t tvk;
	tvk.uids.push_back({getuid(), getuid(), 1, false});
	tvk.gids.push_back({getgid(), getgid(), 1, false});
	tvk.openfds = {0, 1, 2};
	return tvk;
}

}  // namespace containtest
