// Launching jailed processes and the process table, against the real kernel
// (run as root): in-process cases drive subproc:: through a jail record, the
// end-to-end cases run the torvik program on the probe program.
#include "subproc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "logs.h"
#include "test_util.h"
#include "util.h"

#if defined(__SANITIZE_ADDRESS__)
#define SUBPROC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SUBPROC_TEST_ASAN 1
#endif
#endif

namespace {

#ifdef SUBPROC_TEST_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

using testutil::Child;
using testutil::freePort;
using testutil::exitCode;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

const std::string kProbe = SUBPROC_PROBE;
const std::string kTorvik = TORVIK_BIN;

// The jail sees the host's tree (where the probe is), writable. No resource
// limits: in the sanitizer build the child's runtime needs more address
// space than they leave it on its way to the exec.
constexpr char kHostTree[] =
    "mount { src: \"/\" dst: \"/\" is_bind: true rw: true is_dir: true }\n"
    "disable_rl: true\n";

double secondsSince(std::chrono::steady_clock::time_point start) {
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "name value" lines of the probe's report.
std::map<std::string, std::string> parseReport(const std::string& out) {
	std::map<std::string, std::string> ret;
	for (const auto& line : util::strSplit(out, '\n')) {
		size_t sp = line.find(' ');
		if (sp != std::string::npos) {
			ret[line.substr(0, sp)] = line.substr(sp + 1);
		}
	}
	return ret;
}

std::string ownNs(const std::string& ns) {
	struct stat st;
	if (stat(("/proc/self/ns/" + ns).c_str(), &st) != 0) {
		return "";
	}
	return std::to_string((unsigned long)st.st_ino);
}

// Interrupts the calling process every 200 us with SIGALRM, delivered to a
// handler installed without SA_RESTART, as the launcher's timer does (only
// far more often), for the lifetime of the object.
class EintrStorm {
       public:
	EintrStorm() {
		struct sigaction sa = {};
		sa.sa_handler = [](int) {};
		sigemptyset(&sa.sa_mask);
		sigaction(SIGALRM, &sa, &old_);
		struct itimerval it = {{0, 200}, {0, 200}};
		setitimer(ITIMER_REAL, &it, nullptr);
	}
	~EintrStorm() {
		struct itimerval it = {};
		setitimer(ITIMER_REAL, &it, nullptr);
		sigaction(SIGALRM, &old_, nullptr);
	}

       private:
	struct sigaction old_;
};

class SubprocTest : public ::testing::Test {
       protected:
	void SetUp() override {
		logs::logFile(dir_.file("log"), STDERR_FILENO);
		logs::setLogLevel(logs::DEBUG);
		tvk_.orig_uid = getuid();
		tvk_.orig_euid = geteuid();
		tvk_.uids.push_back({getuid(), getuid(), 1, false});
		tvk_.gids.push_back({getgid(), getgid(), 1, false});
		tvk_.openfds = {0, 1, 2};
		tvk_.cfg.set_mode(torvik::ONCE);
		ASSERT_TRUE(google::protobuf::TextFormat::MergeFromString(kHostTree, &tvk_.cfg));
		null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
		ASSERT_GE(null_, 0);
	}
	void TearDown() override {
		if (HasFailure()) {
			fprintf(stderr, "launcher log:\n%s", log().c_str());
		}
		subproc::killAndReapAll(&tvk_, SIGKILL);
		logs::logFile("", STDERR_FILENO);
		close(null_);
	}

	void program(const std::vector<std::string>& argv) {
		tvk_.argv = argv;
		tvk_.cfg.mutable_exec_bin()->set_path(argv[0]);
	}
	pid_t launch() { return subproc::runChild(&tvk_, -1, null_, null_, null_); }
	// Reaping passes until the table is empty; the last non-zero result.
	int reapAll(int timeout_ms = 20000) {
		int last = 0;
		for (int waited = 0; subproc::countProc(&tvk_) > 0 && waited < timeout_ms;
		     waited += 10) {
			if (int rv = subproc::reapProc(&tvk_); rv != 0) {
				last = rv;
			}
			usleep(10000);
		}
		return last;
	}
	// Launches the probe with args, and a child of the test running the
	// shell script as the jail's pasta. {jail pid, pasta pid}, 0s on failure.
	std::pair<pid_t, pid_t> launchWithPasta(std::vector<std::string> args, const char* script) {
		args.insert(args.begin(), kProbe);
		program(args);
		pid_t jail = launch();
		pid_t pasta = fork();
		if (pasta == 0) {
			execl("/bin/sh", "sh", "-c", script, (char*)nullptr);
			_exit(120);
		}
		if (jail <= 0 || pasta <= 0) {
			return {0, 0};
		}
		tvk_.pids.at(jail).pasta_pid = pasta;
		return {jail, pasta};
	}
	std::string log() const { return readFile(dir_.file("log")); }

	TempDir dir_;
	tvk_t tvk_;
	int null_ = -1;
};

TEST(CloneFlagsToStr, NamesKnownBitsAndAppendsTheRest) {
	const struct {
		uint64_t flags;
		const char* text;
	} cases[] = {
	    {0, ""},
	    {0x20011, "CLONE_NEWNS|0x11"},
	    {0x11, "|0x11"},
	    {CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET, "CLONE_NEWUSER|CLONE_NEWPID|CLONE_NEWNET"},
	    {0x80 | 0x300000000ULL, "CLONE_NEWTIME|CLONE_CLEAR_SIGHAND|CLONE_INTO_CGROUP"},
	    {0x400000000ULL | CLONE_VM, "CLONE_VM|0x400000000"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(subproc::cloneFlagsToStr(c.flags), c.text) << std::hex << c.flags;
	}
}

TEST(ConcatArgs, QuotesAndSkipsNulls) {
	EXPECT_EQ(subproc::concatArgs({"/bin/sh", "it's", nullptr}), "'/bin/sh', 'it\\'s'");
	EXPECT_EQ(subproc::concatArgs({nullptr, "a", nullptr, "b", nullptr}), "'a', 'b'");
	EXPECT_EQ(subproc::concatArgs({nullptr}), "");
}

TEST(CloneProc, RefusesSharedMemoryWithErrnoZero) {
	errno = EINVAL;
	EXPECT_EQ(subproc::cloneProc(CLONE_VM | CLONE_NEWPID, SIGCHLD), -1);
	EXPECT_EQ(errno, 0);
}

// The child of cloneProc runs in the new PID and time namespaces.
TEST(CloneProc, ChildIsInitOfItsNamespaces) {
	const std::string time_ns = ownNs("time");
	pid_t pid = subproc::cloneProc(CLONE_NEWPID | CLONE_NEWTIME, SIGCHLD);
	if (pid == 0) {
		_exit(getpid() == 1 && ownNs("time") != time_ns ? 42 : 1);
	}
	ASSERT_GT(pid, 0);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(exitCode(status), 42);
}

// Makes clone3 fail with ENOSYS in the calling process, as on kernels
// before 5.3.
bool denyClone3() {
	struct sock_filter filter[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {sizeof(filter) / sizeof(filter[0]), filter};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(SubprocTest, PlainCloneFallbackWithoutClone3) {
	program({"/bin/sh", "-c", "exit 5"});
	pid_t tester = fork();
	if (tester == 0) {
		if (!denyClone3()) {
			_exit(10);
		}
		errno = 0;
		if (util::syscall(__NR_clone3, 0, 0) != -1 || errno != ENOSYS) {
			_exit(11);
		}
		pid_t pid = subproc::cloneProc(CLONE_NEWPID | CLONE_NEWUTS, SIGCHLD);
		if (pid == 0) {
			_exit(getpid() == 1 ? 42 : 1);
		}
		int status;
		if (pid <= 0 || waitpid(pid, &status, 0) != pid || exitCode(status) != 42) {
			_exit(12);
		}
		errno = EINVAL;
		if (subproc::cloneProc(CLONE_NEWTIME, SIGCHLD) != -1 || errno != 0) {
			_exit(13);
		}
		pid = launch();
		if (pid <= 0 || subproc::reapProc(&tvk_, pid, true) != 5) {
			_exit(14);
		}
		_exit(0);
	}
	ASSERT_GT(tester, 0);
	int status;
	ASSERT_EQ(waitpid(tester, &status, 0), tester);
	EXPECT_EQ(exitCode(status), 0);
	const std::string text = log();
	EXPECT_NE(text.find("Cloning process with flags:CLONE_NEWUTS|CLONE_NEWPID"),
	    std::string::npos);
	EXPECT_NE(text.find("CLONE_NEWTIME was requested but clone3() is not supported"),
	    std::string::npos);
}

TEST(SystemExe, ResultPerOutcome) {
	const struct {
		std::vector<std::string> args;
		int result;
	} cases[] = {
	    {{"/bin/true"}, 0},
	    {{"/bin/false"}, 1},
	    {{"/bin/sh", "-c", "exit 3"}, 1},
	    {{"/bin/sh", "-c", "kill -KILL $$"}, 2},
	    {{"/nonexistent/program"}, -1},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(subproc::systemExe(c.args, environ), c.result) << c.args.back();
	}
}

TEST(SystemExe, WaitSurvivesSignals) {
	EintrStorm storm;
	EXPECT_EQ(subproc::systemExe({"/bin/sleep", "0.3"}, environ), 0);
	EXPECT_EQ(subproc::systemExe({"/bin/sh", "-c", "sleep 0.2; exit 4"}, environ), 1);
}

TEST_F(SubprocTest, LaunchRecordsAndReapsExitCode) {
	program({kProbe, "exit", "7"});
	pid_t pid = launch();
	ASSERT_GT(pid, 0);
	ASSERT_EQ(subproc::countProc(&tvk_), 1);
	const pids_t p = tvk_.pids.at(pid);
	EXPECT_EQ(p.pasta_pid, -1);
	EXPECT_GE(p.pid_syscall_fd, 0);
	EXPECT_LE(time(nullptr) - p.start_time, 2);
	EXPECT_EQ(reapAll(), 7);
	EXPECT_EQ(subproc::countProc(&tvk_), 0);
	const std::string text = log();
	EXPECT_NE(text.find("Creating new process with clone flags:CLONE_NEWNS|CLONE_NEWCGROUP|"
	                    "CLONE_NEWUTS|CLONE_NEWIPC|CLONE_NEWUSER|CLONE_NEWPID|CLONE_NEWNET "
	                    "and exit_signal:SIGCHLD"),
	    std::string::npos);
	EXPECT_NE(text.find("pid=" + std::to_string(pid) + " (" + p.remote_txt +
	                    ") exited with status: 7, (PIDs left: 0)"),
	    std::string::npos);
}

TEST_F(SubprocTest, SignalDeathIs128PlusSignal) {
	tvk_.cfg.set_clone_newpid(false);  // an init would ignore its own SIGTERM
	program({"/bin/sh", "-c", "kill -TERM $$"});
	pid_t pid = launch();
	ASSERT_GT(pid, 0);
	const std::string peer = tvk_.pids.at(pid).remote_txt;
	EXPECT_EQ(reapAll(), 128 + SIGTERM);
	EXPECT_NE(log().find("pid=" + std::to_string(pid) + " (" + peer +
	                     ") terminated with signal: SIGTERM (15), (PIDs left: 0)"),
	    std::string::npos);
}

// The child's 'E' fails the launch, also when signals keep interrupting the
// parent's wait for it.
TEST_F(SubprocTest, ExecFailureFailsLaunch) {
	for (bool storm : {false, true}) {
		SCOPED_TRACE(storm ? "with signals" : "quiet");
		program({"/nonexistent/program"});
		std::unique_ptr<EintrStorm> s(storm ? new EintrStorm : nullptr);
		EXPECT_EQ(launch(), -1);
		s.reset();
		// The record stays until the child's end is reaped.
		EXPECT_EQ(subproc::countProc(&tvk_), 1);
		EXPECT_EQ(reapAll(), 255);
		EXPECT_EQ(subproc::countProc(&tvk_), 0);
	}
	const std::string text = log();
	EXPECT_NE(text.find("execve('/nonexistent/program') failed: No such file or directory"),
	    std::string::npos);
	EXPECT_NE(text.find("Received error message from the child process before it has been "
	                    "executed"),
	    std::string::npos);
	EXPECT_NE(text.find("Launching child process failed"), std::string::npos);
}

// A failed parent-side step fails the launch; the child, which never gets
// its 'D', ends by itself with 255.
TEST_F(SubprocTest, ParentSideFailureFailsLaunch) {
	// Two mappings of the same inside uid: the kernel refuses the map.
	tvk_.uids.push_back({getuid(), getuid() + 1, 1, false});
	// Not the init of a PID namespace, which would ignore a SIGPIPE.
	tvk_.cfg.set_clone_newpid(false);
	program({kProbe, "exit", "0"});
	pid_t pid = subproc::runChild(&tvk_, -1, null_, null_, null_);
	EXPECT_EQ(pid, -1);
	ASSERT_EQ(subproc::countProc(&tvk_), 1);
	pid = tvk_.pids.begin()->first;
	EXPECT_EQ(reapAll(), 255);
	const std::string text = log();
	EXPECT_NE(text.find("Couldn't initialize user namespace for pid=" + std::to_string(pid)),
	    std::string::npos);
	EXPECT_EQ(text.find("Executing"), std::string::npos);
}

// Launches from a launcher whose other thread keeps logging, and so keeps
// taking the libc lock of the time conversion: a child copied while that
// thread held it must not wait for it.
TEST_F(SubprocTest, LaunchesWhileAnotherThreadLogs) {
	if (kAddressSanitizer) {
		GTEST_SKIP() << "the sanitizer's allocator shares locks between threads that a raw "
		                "clone copies; the libc allocator gives each thread its own";
	}
	constexpr int kLaunches = 100;
	program({"/bin/true"});
	pid_t launcher = fork();
	if (launcher == 0) {
		setpgid(0, 0);
		logs::logFile("/dev/null", STDERR_FILENO);
		std::atomic<bool> stop(false);
		std::thread noise([&stop] {
			while (!stop) {
				LOG_W("noise");
			}
		});
		int failed = 0;
		for (int i = 0; i < kLaunches; i++) {
			pid_t pid = launch();
			if (pid <= 0 || subproc::reapProc(&tvk_, pid, true) != 0) {
				failed++;
			}
		}
		stop = true;
		noise.join();
		_exit(failed == 0 ? 0 : 1);
	}
	ASSERT_GT(launcher, 0);
	int status = -1;
	for (int waited = 0; waited < 20000; waited += 10) {
		if (waitpid(launcher, &status, WNOHANG) == launcher) {
			break;
		}
		usleep(10000);
	}
	if (waitpid(launcher, nullptr, WNOHANG) == 0) {
		// Stuck: so are its jails, in its process group.
		kill(-launcher, SIGKILL);
		waitpid(launcher, nullptr, 0);
		FAIL() << "the launches did not finish";
	}
	EXPECT_EQ(exitCode(status), 0);
}

TEST_F(SubprocTest, TimeLimitKillsOverrunningStoppedProgram) {
	tvk_.cfg.set_time_limit(2);
	program({kProbe, "sleep", "30"});
	auto start = std::chrono::steady_clock::now();
	pid_t pid = launch();
	ASSERT_GT(pid, 0);
	ASSERT_EQ(kill(pid, SIGSTOP), 0);
	const std::string peer = tvk_.pids.at(pid).remote_txt;
	EXPECT_EQ(reapAll(), 128 + SIGKILL);
	double took = secondsSince(start);
	// Whole seconds on both ends: the limit is reached after 1 to 2 seconds.
	EXPECT_GE(took, 1.0);
	EXPECT_LT(took, 4.0);
	const std::string text = log();
	const std::string p = "pid=" + std::to_string(pid);
	EXPECT_NE(text.find(p + " run time >= time limit (2 >= 2) (" + peer + "). Killing it"),
	    std::string::npos);
	size_t cont = text.find("Sent SIGCONT to " + p);
	size_t kill9 = text.find("Sent SIGKILL to " + p);
	ASSERT_NE(cont, std::string::npos);
	ASSERT_NE(kill9, std::string::npos);
	EXPECT_LT(cont, kill9);
}

TEST_F(SubprocTest, DisplayProcShowsTimeLeft) {
	program({kProbe, "sleep", "30"});
	for (uint32_t limit : {0u, 100u}) {
		tvk_.cfg.set_time_limit(limit);
		pid_t pid = launch();
		ASSERT_GT(pid, 0);
		tvk_.pids.at(pid).start_time = time(nullptr) - 10;
		subproc::displayProc(&tvk_);
		const std::string left = limit == 0 ? "unlimited" : "90";
		EXPECT_NE(log().find("pid=" + std::to_string(pid) +
		                     ", Remote host: " + tvk_.pids.at(pid).remote_txt +
		                     ", Run time: 10 sec. (time left: " +
		                     left + " s.)"),
		    std::string::npos);
		subproc::killAndReapAll(&tvk_, SIGKILL);
	}
	EXPECT_NE(log().find("Total number of spawned namespaces: 1"), std::string::npos);
}

// A child of the test that dies by SIGSYS without a core dump.
pid_t sigsysChild() {
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_DUMPABLE, 0);
		signal(SIGSYS, SIG_DFL);
		raise(SIGSYS);
		_exit(1);
	}
	return pid;
}

int fixtureFd(const std::string& content) {
	int fd = memfd_create("syscall", MFD_CLOEXEC);
	if (fd >= 0) {
		writeFile("/proc/self/fd/" + std::to_string(fd), content);
	}
	return fd;
}

TEST_F(SubprocTest, SigsysViolationReport) {
	const std::string hint =
	    "(If SiStatus==31 (SIGSYS), then see 'dmesg' or 'journalctl -ek' for possible auditd "
	    "report with more data)";
	const struct {
		const char* name;
		const char* syscall_file;  // nullptr: the kernel's own file
		std::string line;          // after "pid=<pid>"
	} cases[] = {
	    {"in a system call", "59 0x10 0x20 0x30 0x40 0x50 0x60 0x7ffc1000 0x401a2b\n",
	        ", Syscall number:59, Arguments:0x10, 0x20, 0x30, 0x40, 0x50, 0x60, "
	        "SP:0x7ffc1000, PC:0x401a2b, si_status:31"},
	    {"outside a system call", "-1 0x7ffc1000 0x401a2b\n",
	        " SiStatus:31 SiUid:0 SiUtime:0 SiStime:0 SP:0x7ffc1000, PC:0x401a2b " + hint},
	    {"unparsable", "running\n", " SiStatus:31 SiUid:0 SiUtime:0 SiStime:0 " + hint},
	    // A zombie's own file holds no system call: the short form, or the
	    // kernel's "-1 0x0 0x0" for it.
	    {"the kernel's file", nullptr, " SiStatus:31 SiUid:0 SiUtime:0 SiStime:0 "},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		pid_t pid = sigsysChild();
		ASSERT_GT(pid, 0);
		pids_t p = {};
		p.start_time = time(nullptr);
		p.remote_txt = "[STANDALONE MODE]";
		p.pasta_pid = -1;
		p.pid_syscall_fd =
		    c.syscall_file ? fixtureFd(c.syscall_file)
		                   : open(("/proc/" + std::to_string(pid) + "/syscall").c_str(),
		                         O_RDONLY | O_CLOEXEC);
		ASSERT_GE(p.pid_syscall_fd, 0);
		tvk_.pids[pid] = p;
		siginfo_t si;
		ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOWAIT), 0);

		EXPECT_EQ(subproc::reapProc(&tvk_), 128 + SIGSYS);
		EXPECT_EQ(subproc::countProc(&tvk_), 0);
		const std::string text = log();
		const std::string tag = "pid=" + std::to_string(pid);
		EXPECT_NE(text.find(tag + " committed a syscall/seccomp violation and exited with SIGSYS"),
		    std::string::npos);
		size_t at = text.find(tag + c.line);
		ASSERT_NE(at, std::string::npos) << text;
		EXPECT_EQ(text.substr(at, text.find('\n', at) - at).ends_with(hint),
		    c.line.ends_with(hint) || c.syscall_file == nullptr);
	}

	// Without a record: the short form and an error.
	pid_t pid = sigsysChild();
	ASSERT_GT(pid, 0);
	siginfo_t si;
	ASSERT_EQ(waitid(P_PID, pid, &si, WEXITED | WNOWAIT), 0);
	EXPECT_EQ(subproc::reapProc(&tvk_), 128 + SIGSYS);
	const std::string tag = "pid=" + std::to_string(pid);
	const std::string text = log();
	EXPECT_NE(text.find(tag + " SiStatus:31 SiUid:0"), std::string::npos);
	EXPECT_NE(text.find("Couldn't find pid element in the subproc list for " + tag),
	    std::string::npos);
	EXPECT_NE(text.find(tag + " ([UNKNOWN]) terminated with signal: SIGSYS (31)"),
	    std::string::npos);
}

TEST_F(SubprocTest, PastaEndingFirstKillsTheJail) {
	auto [jail, pasta] = launchWithPasta({"sleep", "30"}, "exit 3");
	ASSERT_GT(jail, 0);

	EXPECT_EQ(reapAll(), 128 + SIGKILL);
	EXPECT_EQ(subproc::countProc(&tvk_), 0);
	const std::string text = log();
	EXPECT_NE(text.find("Pasta process " + std::to_string(pasta) +
	                    " exited unexpectedly with status 3. Killing the jail."),
	    std::string::npos);
	// Its pasta was reaped already: the removal does not kill it again.
	EXPECT_EQ(text.find("Killing pasta pid="), std::string::npos);
}

TEST_F(SubprocTest, JailEndingFirstTakesItsPastaAlong) {
	auto [jail, pasta] = launchWithPasta({"exit", "0"}, "sleep 30");
	ASSERT_GT(jail, 0);

	reapAll();
	EXPECT_EQ(subproc::countProc(&tvk_), 0);
	EXPECT_NE(log().find("Killing pasta pid=" + std::to_string(pasta)), std::string::npos);
	// Killed and reaped by the removal.
	EXPECT_EQ(waitpid(pasta, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
}

TEST_F(SubprocTest, KillAndReapAllEmptiesTheTable) {
	program({kProbe, "sleep", "30"});
	for (int i = 0; i < 3; i++) {
		ASSERT_GT(launch(), 0);
	}
	// A record whose process is gone: the failed kill drops it.
	pid_t gone = fork();
	if (gone == 0) {
		_exit(0);
	}
	ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
	tvk_.pids[gone] = pids_t{time(nullptr), "[gone]", {}, -1, -1};
	ASSERT_EQ(subproc::countProc(&tvk_), 4);
	subproc::killAndReapAll(&tvk_, SIGKILL);
	EXPECT_EQ(subproc::countProc(&tvk_), 0);
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
}

// An init of a PID namespace ignores a forwarded SIGTERM; after the grace
// period it gets SIGKILL, so the launcher always ends.
TEST_F(SubprocTest, ForwardedSignalIgnoredByInitEndsWithSigkill) {
	program({kProbe, "ignore"});
	pid_t pid = launch();
	ASSERT_GT(pid, 0);
	usleep(200 * 1000);
	const std::string peer = tvk_.pids.at(pid).remote_txt;
	auto start = std::chrono::steady_clock::now();
	subproc::killAndReapAll(&tvk_, SIGTERM);
	double took = secondsSince(start);
	EXPECT_EQ(subproc::countProc(&tvk_), 0);
	EXPECT_GE(took, 2.5);
	EXPECT_LT(took, 8.0);
	EXPECT_NE(log().find("pid=" + std::to_string(pid) + " (" + peer +
	                     ") terminated with signal: SIGKILL (9)"),
	    std::string::npos);
}

// Mode EXECVE: the launcher itself becomes the program, in new namespaces,
// with no clone, socket pair or record.
TEST_F(SubprocTest, ExecveModeBecomesTheProgram) {
	tvk_.cfg.set_mode(torvik::EXECVE);
	tvk_.cfg.set_seccomp_unotify(true);
	program({kProbe, "ns"});
	const std::string out = dir_.file("out");
	pid_t pid = fork();
	if (pid == 0) {
		// Its own process group: whatever it leaves behind (the PID
		// namespace's dummy init) is killed with it below.
		setpgid(0, 0);
		int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
		if (fd < 0 || dup2(fd, STDOUT_FILENO) == -1) {
			_exit(120);
		}
		subproc::runChild(&tvk_, -1, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
		_exit(121);
	}
	ASSERT_GT(pid, 0);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	kill(-pid, SIGKILL);
	ASSERT_EQ(exitCode(status), 0);

	auto report = parseReport(readFile(out));
	EXPECT_EQ(report["pid"], std::to_string(pid));
	for (const char* ns : {"user", "mnt", "net", "ipc", "uts", "cgroup"}) {
		EXPECT_NE(report[ns], ownNs(ns)) << ns;
		EXPECT_NE(report[ns], "") << ns;
	}
	const std::string text = log();
	EXPECT_NE(text.find("unshare(flags: CLONE_NEWNS|CLONE_NEWCGROUP|CLONE_NEWUTS|"
	                    "CLONE_NEWIPC|CLONE_NEWUSER|CLONE_NEWPID|CLONE_NEWNET)"),
	    std::string::npos);
	EXPECT_EQ(text.find("Creating new process"), std::string::npos);
	EXPECT_EQ(text.find("Added pid="), std::string::npos);
}

// End to end: the torvik program and its exit status.

class TorvikRun : public ::testing::Test {
       protected:
	// A configuration file: the host's tree as the jail's, plus text. It
	// replaces the options before it, so it comes first.
	std::string config(const std::string& text = "") {
		std::string path = dir_.file("cfg" + std::to_string(++configs_));
		writeFile(path, kHostTree + text);
		return path;
	}
	TempDir dir_;
	int configs_ = 0;
};

TEST_F(TorvikRun, OnceRunsProbeInNewNamespaces) {
	for (bool newtime : {false, true}) {
		SCOPED_TRACE(newtime ? "with a time namespace" : "default");
		std::vector<std::string> args = {
		    kTorvik, "-C", config(newtime ? "clone_newtime: true\n" : ""), "-M", "o", "--",
		    kProbe, "ns"};
		Child torvik(args);
		ASSERT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
		auto report = parseReport(torvik.out());
		for (const char* ns : {"user", "pid", "mnt", "net", "ipc", "uts", "cgroup"}) {
			EXPECT_NE(report[ns], ownNs(ns)) << ns;
			EXPECT_NE(report[ns], "") << ns;
		}
		EXPECT_EQ(report["time"] != ownNs("time"), newtime);
		EXPECT_EQ(report["pid"], "1");
		EXPECT_EQ(report["uid"], std::to_string(getuid()));
		EXPECT_EQ(report["gid"], std::to_string(getgid()));
		if (newtime) {
			EXPECT_NE(torvik.err().find("CLONE_NEWTIME reuqested"), std::string::npos);
		}
	}
}

TEST_F(TorvikRun, OnceStatusIsTheProgramsOr255) {
	const struct {
		std::vector<std::string> program;
		int status;
		const char* log_text;
	} cases[] = {
	    {{kProbe, "exit", "7"}, 7, "exited with status: 7, (PIDs left: 0)"},
	    {{"/nonexistent/program"}, 255, "execve('/nonexistent/program') failed"},
	    {{"/dev/null"}, 255, "execve('/dev/null') failed: Permission denied"},
	};
	const std::string cfg = config();
	for (const auto& c : cases) {
		std::vector<std::string> args = {kTorvik, "-C", cfg, "-M", "o", "--"};
		args.insert(args.end(), c.program.begin(), c.program.end());
		Child torvik(args);
		EXPECT_EQ(exitCode(torvik.wait()), c.status) << torvik.err();
		EXPECT_NE(torvik.err().find(c.log_text), std::string::npos) << torvik.err();
	}
}

// What the child sets up before the exec: OOM score and environment.
TEST_F(TorvikRun, ChildPreparesScoreAndEnvironment) {
	const struct {
		const char* config;
		std::vector<std::string> program;
		const char* out;
	} cases[] = {
	    {"oom_score_adj: 321\n", {"/bin/cat", "/proc/self/oom_score_adj"}, "321\n"},
	    {"envar: \"A=1\"\nenvar: \"B=two words\"\n", {"/usr/bin/env"}, "A=1\nB=two words\n"},
	    {"keep_env: true\nenvar: \"A=1\"\n", {"/bin/sh", "-c", "echo $A $TORVIK_KEPT"},
	        "1 kept\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.config);
		std::vector<std::string> args = {kTorvik, "-C", config(c.config), "-M", "o", "--"};
		args.insert(args.end(), c.program.begin(), c.program.end());
		Child torvik(args, -1, {"TORVIK_KEPT=kept"});
		EXPECT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
		EXPECT_EQ(torvik.out(), c.out);
	}
}

TEST_F(TorvikRun, OnceTimeLimit) {
	auto start = std::chrono::steady_clock::now();
	Child torvik({kTorvik, "-C", config(), "-M", "o", "-t", "1", "--", kProbe, "sleep", "30"});
	EXPECT_EQ(exitCode(torvik.wait()), 128 + SIGKILL) << torvik.err();
	EXPECT_LT(secondsSince(start), 4.5);
	EXPECT_NE(torvik.err().find("run time >= time limit (1 >= 1)"), std::string::npos);
}

TEST_F(TorvikRun, RerunStartsAgainUntilSignal) {
	const std::string file = dir_.file("runs");
	Child torvik({kTorvik, "-C", config(), "-M", "r", "--", kProbe, "append", file});
	for (int i = 0; i < 1000 && util::strSplit(readFile(file), '\n').size() < 3; i++) {
		usleep(10000);
	}
	EXPECT_GE(util::strSplit(readFile(file), '\n').size(), 3u);
	ASSERT_EQ(kill(torvik.pid(), SIGTERM), 0);
	EXPECT_EQ(exitCode(torvik.wait()), 128 + SIGTERM) << torvik.err();
}

TEST_F(TorvikRun, ForwardSignalsEndsEvenWhenIgnored) {
	Child torvik(
	    {kTorvik, "-C", config(), "-M", "o", "--forward_signals", "--", kProbe, "ignore"});
	for (int i = 0; i < 500 && torvik.out().empty(); i++) {
		usleep(10000);
	}
	ASSERT_EQ(torvik.out(), "ready\n");
	ASSERT_EQ(kill(torvik.pid(), SIGTERM), 0);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(exitCode(torvik.wait(15000)), 128 + SIGTERM) << torvik.err();
	EXPECT_LT(secondsSince(start), 8.0);
}

TEST_F(TorvikRun, ExecveRunsNoSocketPairAndNoRecord) {
	// In a session of its own, killed afterwards with whatever it leaves.
	Child torvik(
	    {"/usr/bin/setsid", kTorvik, "-C", config(), "-M", "e", "-v", "--", kProbe, "fds"});
	EXPECT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
	kill(-torvik.pid(), SIGKILL);
	EXPECT_EQ(torvik.out(), "0\n1\n2\n");
	EXPECT_EQ(torvik.err().find("Creating new process"), std::string::npos);
	EXPECT_NE(torvik.err().find("unshare(flags: "), std::string::npos);
}

TEST_F(TorvikRun, ListenServesEachConnectionFromAJail) {
	int port = freePort();
	ASSERT_GT(port, 0);
	Child torvik({kTorvik, "-C", config(), "-M", "l", "-p", std::to_string(port), "--bindhost",
	    "127.0.0.1", "--", kProbe, "ns"});
	int fd = -1;
	for (int i = 0; i < 500; i++) {
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(port);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0) {
			break;
		}
		close(fd);
		fd = -1;
		usleep(10000);
	}
	ASSERT_GE(fd, 0) << torvik.err();
	std::string out;
	char buf[512];
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
		out.append(buf, n);
	}
	close(fd);
	auto report = parseReport(out);
	EXPECT_EQ(report["pid"], "1") << out;
	EXPECT_NE(report["net"], ownNs("net"));
	ASSERT_EQ(kill(torvik.pid(), SIGTERM), 0);
	EXPECT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
}

}  // namespace
