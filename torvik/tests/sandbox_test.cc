// The seccomp filters: preparation in the launcher, and installation in a
// child against the real kernel (allowed calls, the configured errno, SIGSYS,
// another architecture's ABI, the log flag, the notification hand-over).
#include "sandbox.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs.h"
#include "moxel/moxel.h"
#include "moxel/syscall.h"
#include "moxel/tests/bpf.h"
#include "test_util.h"
#include "unotify/syscall.h"
#include "util.h"

namespace {

using testutil::TempDir;
using testutil::readFile;
using testutil::writeFile;

// Runs body in a forked child; its wait status.
int inChild(const std::function<int()>& body) {
	pid_t pid = fork();
	if (pid == 0) {
		_exit(body());
	}
	int status = -1;
	if (pid > 0) {
		waitpid(pid, &status, 0);
	}
	return status;
}

int exitStatus(int status) {
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int termSignal(int status) {
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The Seccomp_filters line of /proc/self/status: filters in force.
int filtersInForce() {
	std::string status = readFile("/proc/self/status");
	size_t at = status.find("Seccomp_filters:");
	return at == std::string::npos ? -1 : atoi(status.c_str() + at + strlen("Seccomp_filters:"));
}

int openFds() {
	int count = 0;
	for (int fd = 0; fd < 1024; fd++) {
		count += fcntl(fd, F_GETFD) != -1;
	}
	return count;
}

moxel_test::Program program(const sock_fprog& prog) {
	return moxel_test::Program(prog.filter, prog.filter + prog.len);
}

class SandboxTest : public ::testing::Test {
       protected:
	void SetUp() override {
		logs::logFile(dir_.file("log"), STDERR_FILENO);
		logs::setLogLevel(logs::DEBUG);
	}
	void TearDown() override {
		sandbox::closePolicy(&tvk_);
		logs::logFile("", STDERR_FILENO);
		logs::setLogLevel(logs::INFO);
	}
	std::string log() { return readFile(dir_.file("log")); }
	void policy(const std::vector<std::string>& lines) {
		for (const auto& line : lines) {
			tvk_.cfg.add_seccomp_string(line);
		}
	}

	TempDir dir_;
	tvk_t tvk_;
};

TEST(TracedSyscalls, EveryPolicyNameResolvesToItsNumber) {
	const syscall_list* list = syscalls_lookup(MOXEL_ARCH_X86_64);
	ASSERT_NE(list, nullptr);
	std::set<int> numbers;
	for (const auto& row : unotify::kTracedSyscalls) {
		const syscall_descriptor* sys = syscall_lookup(list, row.policy_name);
		ASSERT_NE(sys, nullptr) << row.policy_name;
		EXPECT_EQ((int)sys->nr, row.nr) << row.policy_name;
		EXPECT_TRUE(numbers.insert(row.nr).second) << row.nr;
	}
	EXPECT_EQ(numbers.size(), 37u);
	EXPECT_STREQ(unotify::kTracedSyscalls[0].policy_name, "open");
	EXPECT_STREQ(unotify::kTracedSyscalls[1].name, "stat");
	EXPECT_STREQ(unotify::kTracedSyscalls[2].name, "lstat");
	const auto& sendto = unotify::kTracedSyscalls[35];
	EXPECT_STREQ(sendto.name, "sendto");
	const uint8_t sendto_args[6] = {unotify::ARG_SOCKFD, 0, 0, unotify::ARG_MSG_FLAGS,
	    unotify::ARG_SOCKADDR, unotify::ARG_SOCKLEN};
	EXPECT_EQ(memcmp(sendto.arg_types, sendto_args, 6), 0);
}

TEST_F(SandboxTest, NothingRequestedCompilesNothing) {
	EXPECT_TRUE(sandbox::preparePolicy(&tvk_));
	EXPECT_EQ(tvk_.seccomp_fprog.len, 0);
	EXPECT_EQ(tvk_.seccomp_fprog.filter, nullptr);
	EXPECT_EQ(tvk_.unotify_fprog.len, 0);
	EXPECT_EQ(tvk_.unotify_fprog.filter, nullptr);
}

TEST_F(SandboxTest, RefusedInputs) {
	tvk_.cfg.set_seccomp_policy_file(dir_.file("missing.pol"));
	EXPECT_FALSE(sandbox::preparePolicy(&tvk_));
	EXPECT_NE(log().find("Couldn't open the moxel seccomp policy file '" +
	              dir_.file("missing.pol") + "': No such file or directory"),
	    std::string::npos)
	    << log();

	policy({"ALLOW { read }"});
	tvk_.cfg.set_seccomp_unotify(true);
	EXPECT_FALSE(sandbox::preparePolicy(&tvk_));
	EXPECT_NE(log().find("You specified both moxel seccomp policy, and moxel seccomp file. "
	                     "Specify one only"),
	    std::string::npos);
	EXPECT_EQ(tvk_.unotify_fprog.len, 0);
}

TEST_F(SandboxTest, CompileErrorIsLogged) {
	policy({"ALLOW { nosuchcall }"});
	EXPECT_FALSE(sandbox::preparePolicy(&tvk_));
	EXPECT_NE(log().find(" preparePolicy():"), std::string::npos) << log();
	EXPECT_NE(log().find("Could not compile policy: 1:9: Undefined identifier `nosuchcall'"),
	    std::string::npos)
	    << log();
	EXPECT_EQ(tvk_.seccomp_fprog.len, 0);
}

// The strings form one text, one element per line: a construct may span
// elements.
TEST_F(SandboxTest, StringsFormOneText) {
	policy({"ALLOW {", "read, write", "}", "DEFAULT ERRNO(5)"});
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	EXPECT_NE(log().find("Compiling seccomp policy from string:\n"
	                     "ALLOW {\nread, write\n}\nDEFAULT ERRNO(5)\n"),
	    std::string::npos);
	EXPECT_EQ(moxel_test::Disassemble(program(tvk_.seccomp_fprog)),
	    moxel_test::Disassemble(moxel_test::Compile("ALLOW { read, write } DEFAULT ERRNO(5)")));
	EXPECT_EQ(tvk_.unotify_fprog.len, 0);

	sandbox::closePolicy(&tvk_);
	EXPECT_EQ(tvk_.seccomp_fprog.len, 0);
	EXPECT_EQ(tvk_.seccomp_fprog.filter, nullptr);
}

TEST_F(SandboxTest, PolicyFileIsReadAndClosed) {
	writeFile(dir_.file("p.pol"), "ERRNO(1) { getppid }\nDEFAULT ALLOW\n");
	tvk_.cfg.set_seccomp_policy_file(dir_.file("p.pol"));
	int fds = openFds();
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	EXPECT_EQ(openFds(), fds);
	EXPECT_NE(log().find("Compiling seccomp policy from file: '" + dir_.file("p.pol") + "'"),
	    std::string::npos);
	EXPECT_EQ(moxel_test::RunFilter(program(tvk_.seccomp_fprog),
	              moxel_test::Data(__NR_getppid))
	              .ret,
	    SECCOMP_RET_ERRNO | 1u);
}

// The notification policy stops exactly the traced calls.
TEST_F(SandboxTest, NotificationPolicy) {
	std::string text = sandbox::unotifyPolicyText();
	EXPECT_EQ(text.rfind("POLICY unotify {\n  USER_NOTIF {\nopen, newstat, newlstat, access, ", 0),
	    0u);
	EXPECT_TRUE(text.ends_with(
	    ", symlinkat, connect, bind, sendto, socket\n  }\n}\nUSE unotify DEFAULT ALLOW\n"))
	    << text;

	tvk_.cfg.set_seccomp_unotify(true);
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	EXPECT_EQ(tvk_.seccomp_fprog.len, 0);
	moxel_test::Program prog = program(tvk_.unotify_fprog);
	ASSERT_EQ(moxel_test::Verify(prog), "");
	std::set<int> traced;
	for (const auto& row : unotify::kTracedSyscalls) {
		traced.insert(row.nr);
	}
	for (int nr = 0; nr < 500; nr++) {
		uint32_t want = traced.count(nr) ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW;
		EXPECT_EQ(moxel_test::RunFilter(prog, moxel_test::Data(nr)).ret, want) << nr;
	}
	EXPECT_EQ(moxel_test::RunFilter(prog, moxel_test::Data(0, {}, 0x40000003)).ret,
	    SECCOMP_RET_KILL_THREAD);
}

// The jailed side against the kernel: one child per call.
TEST_F(SandboxTest, MainFilterActions) {
	policy({"ERRNO(77) { getppid }, KILL { getpgrp }, ERRNO(78) { fchmod { mode == 0777 } }",
	    "DEFAULT ALLOW"});
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	const std::string file = dir_.file("f");
	writeFile(file, "");
	auto under_filter = [&](const std::function<int()>& call) {
		return inChild([&] {
			if (!sandbox::applyPolicy(&tvk_, -1)) {
				return 100;
			}
			return call();
		});
	};
	// Allowed.
	EXPECT_EQ(exitStatus(under_filter([] { return getpid() > 0 ? 0 : 1; })), 0);
	// The configured errno.
	EXPECT_EQ(exitStatus(under_filter([] { return syscall(__NR_getppid) == -1 ? errno : 0; })),
	    77);
	// Killed.
	EXPECT_EQ(termSignal(under_filter([] { return (int)syscall(__NR_getpgrp); })), SIGSYS);
	// A file mode is compared on the 16 bits the kernel reads.
	EXPECT_EQ(exitStatus(under_filter([&] {
		int fd = open(file.c_str(), O_RDONLY);
		return syscall(__NR_fchmod, fd, 0x10000 | 0777) == -1 ? errno : 0;
	})),
	    78);
	EXPECT_EQ(exitStatus(under_filter([&] {
		int fd = open(file.c_str(), O_RDONLY);
		return syscall(__NR_fchmod, fd, 0600) == -1 ? errno : 0;
	})),
	    0);
	// The 32-bit ABI (int 0x80, getpid is 20 there) is another audit
	// architecture: killed, although the policy allows by default.
	EXPECT_EQ(termSignal(under_filter([] {
		long ret;
		asm volatile("int $0x80" : "=a"(ret) : "a"(20) : "memory");
		return ret > 0 ? 0 : 1;
	})),
	    SIGSYS);
	// Installed with prctl, in one filter.
	EXPECT_EQ(exitStatus(under_filter([] { return filtersInForce(); })), 1);
}

// With seccomp_log the kernel logs the filter's errno returns too.
TEST_F(SandboxTest, LogFlag) {
	tvk_.cfg.set_seccomp_log(true);
	policy({"ERRNO(77) { getppid } DEFAULT ALLOW"});
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	int kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (kmsg == -1) {
		GTEST_SKIP() << "no /dev/kmsg to read the kernel's audit lines from";
	}
	bool logged = false;
	// The kernel rate-limits these lines; other tests may have used up the
	// budget, so try again after it has refilled.
	for (int attempt = 0; attempt < 3 && !logged; attempt++) {
		if (attempt > 0) {
			sleep(6);
		}
		lseek(kmsg, 0, SEEK_END);
		pid_t pid = fork();
		if (pid == 0) {
			if (!sandbox::applyPolicy(&tvk_, -1)) {
				_exit(100);
			}
			_exit(syscall(__NR_getppid) == -1 ? errno : 0);
		}
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_EQ(exitStatus(status), 77);
		const std::string want = " pid=" + std::to_string(pid) + " ";
		// The audit thread prints the line a little later.
		for (int waited = 0; waited < 3000 && !logged; waited += 50) {
			char record[8192];
			ssize_t n = read(kmsg, record, sizeof(record) - 1);
			if (n == -1 && errno == EAGAIN) {
				usleep(50 * 1000);
				continue;
			}
			if (n <= 0) {
				continue;  // EPIPE: records were overwritten
			}
			record[n] = '\0';
			std::string line(record);
			logged = line.find("type=1326") != std::string::npos &&
				 line.find(want) != std::string::npos &&
				 line.find(" syscall=110 ") != std::string::npos &&
				 line.find(" code=0x50000") != std::string::npos;
		}
	}
	close(kmsg);
	EXPECT_TRUE(logged);
}

// The launcher's side of the hand-over, played by the test: receive the
// listener, answer 'D', then answer one notification with EXDEV.
int answerOneOpen(int sock) {
	int listener = util::recvFd(sock);
	if (listener == -1) {
		return 1;
	}
	if (!util::writeToFd(sock, "D", 1)) {
		return 2;
	}
	struct seccomp_notif req = {};
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) == -1) {
		return 3;
	}
	struct seccomp_notif_resp resp = {};
	resp.id = req.id;
	resp.error = -EXDEV;
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == -1) {
		return 4;
	}
	close(listener);
	return req.data.nr == __NR_openat ? 0 : 5;
}

// The jailed side: both filters, then one traced call (answered by the
// launcher) and a read that only the main filter refuses. The hand-over
// must be over before the main filter is in force: it forbids read.
int monitoredChild(tvk_t* tvk, int sock) {
	if (!sandbox::applyPolicy(tvk, sock)) {
		return 100;
	}
	if (open("/", O_RDONLY) != -1 || errno != EXDEV) {
		return 101;
	}
	char c;
	if (read(-1, &c, 1) != -1 || errno != 77) {
		return 102;
	}
	return 0;
}

TEST_F(SandboxTest, NotificationHandOver) {
	tvk_.cfg.set_seccomp_unotify(true);
	policy({"ERRNO(77) { read } DEFAULT ALLOW"});
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[1]);
		_exit(monitoredChild(&tvk_, sv[0]));
	}
	close(sv[0]);
	EXPECT_EQ(answerOneOpen(sv[1]), 0);
	close(sv[1]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_EQ(exitStatus(status), 0) << log();
	EXPECT_NE(log().find("Child: sent unotif_fd="), std::string::npos);
}

// After the first monitored launch, later ones install no notifying filter
// and hand nothing over; nobody would answer their traced calls. Run in a
// process of its own, which plays the launcher.
TEST_F(SandboxTest, LaterLaunchesRunUnmonitored) {
	tvk_.cfg.set_seccomp_unotify(true);
	policy({"ERRNO(77) { getppid } DEFAULT ALLOW"});
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	int status = inChild([this] {
		if (!sandbox::unotifyPending(&tvk_)) {
			return 1;
		}
		sandbox::unotifyHandedOver();
		if (sandbox::unotifyPending(&tvk_)) {
			return 2;
		}
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
			return 3;
		}
		pid_t pid = fork();
		if (pid == 0) {
			close(sv[1]);
			if (!sandbox::applyPolicy(&tvk_, sv[0])) {
				_exit(100);
			}
			int fd = open("/", O_RDONLY);
			_exit(fd >= 0 && filtersInForce() == 1 ? 0 : 101);
		}
		close(sv[0]);
		int child_status;
		waitpid(pid, &child_status, 0);
		// Nothing was sent: the child's end closed without a message.
		char c;
		if (read(sv[1], &c, 1) != 0) {
			return 4;
		}
		return exitStatus(child_status);
	});
	EXPECT_EQ(exitStatus(status), 0);
}

// Mode EXECVE (no socket): the main filter only.
TEST_F(SandboxTest, NoSocketNoNotifyingFilter) {
	tvk_.cfg.set_seccomp_unotify(true);
	policy({"DEFAULT ALLOW"});
	ASSERT_TRUE(sandbox::preparePolicy(&tvk_));
	EXPECT_GT(tvk_.unotify_fprog.len, 0);
	EXPECT_EQ(exitStatus(inChild([this] {
		return sandbox::applyPolicy(&tvk_, -1) ? filtersInForce() : 100;
	})),
	    1);
}

TEST_F(SandboxTest, UnotifyWithoutProgramFails) {
	tvk_.cfg.set_seccomp_unotify(true);
	EXPECT_EQ(exitStatus(inChild([this] { return sandbox::installUnotifyFilter(&tvk_, -1) ? 0 : 1; })),
	    1);
	EXPECT_NE(log().find("seccomp_unotify enabled but no BPF program compiled"), std::string::npos);
}

// End to end: the launcher runs the probe under policies from its command
// line; the jail's root is the host's, so the probe is seen inside.
class SandboxRun : public ::testing::Test {
       protected:
	// torvik -C <jail> <options> -- <probe> <args>
	std::vector<std::string> command(
	    const std::vector<std::string>& options, const std::vector<std::string>& args) {
		testutil::writeFile(dir_.file("jail.cfg"),
		    "mount { src: \"/\" dst: \"/\" is_bind: true rw: true is_dir: true }\n"
		    "disable_rl: true\n");
		std::vector<std::string> argv = {TORVIK_BIN, "-C", dir_.file("jail.cfg")};
		argv.insert(argv.end(), options.begin(), options.end());
		argv.insert(argv.end(), {"--", SANDBOX_PROBE});
		argv.insert(argv.end(), args.begin(), args.end());
		return argv;
	}
	// The command's exit code.
	int run(const std::vector<std::string>& options, const std::vector<std::string>& args) {
		testutil::Child torvik(command(options, args));
		int code = testutil::exitCode(torvik.wait());
		out_ = torvik.out();
		err_ = torvik.err();
		return code;
	}

	TempDir dir_;
	std::string out_;
	std::string err_;
};

size_t occurrences(const std::string& text, const std::string& what) {
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
		n++;
	}
	return n;
}

// Only the first monitored launch hands its listener over; the restarts of
// mode RERUN run without the notifying filter, so their exec is not stopped
// by a filter that nobody answers.
TEST_F(SandboxRun, RestartsRunUnmonitored) {
	testutil::Child torvik(command({"-M", "r", "-v", "--seccomp_unotify"}, {"getppid"}));
	bool ran = false;
	for (int waited = 0; waited < 10000 && !ran; waited += 20) {
		ran = occurrences(torvik.out(), "getppid 1 0\n") >= 2;
		usleep(20 * 1000);
	}
	kill(torvik.pid(), SIGINT);
	EXPECT_EQ(testutil::exitCode(torvik.wait()), 128 + SIGINT);
	EXPECT_TRUE(ran) << torvik.out() << torvik.err();
	EXPECT_EQ(occurrences(torvik.err(), "Received unotif_fd="), 1u) << torvik.err();
	EXPECT_EQ(occurrences(torvik.err(), "Child: sent unotif_fd="), 1u) << torvik.err();
}

TEST_F(SandboxRun, PolicyDecidesTheCall) {
	const char* const kViolation = "committed a syscall/seccomp violation and exited with SIGSYS";
	struct {
		std::vector<std::string> options;
		std::vector<std::string> args;
		int code;
		const char* out;
	} cases[] = {
	    {{"--seccomp_string", "ERRNO(77) { getppid }", "--seccomp_string", "DEFAULT ALLOW"},
		{"getppid"}, 0, "getppid -1 77\n"},
	    {{"--seccomp_string", "ALLOW { getppid } DEFAULT ALLOW"}, {"getppid"}, 0,
		"getppid 1 0\n"},
	    {{"--seccomp_string", "KILL { getppid } DEFAULT ALLOW"}, {"getppid"}, 128 + SIGSYS, ""},
	    {{"--seccomp_string", "DEFAULT ALLOW"}, {"int80"}, 128 + SIGSYS, ""},
	    {{"--seccomp_log", "--seccomp_string", "ERRNO(77) { getppid } DEFAULT ALLOW"},
		{"getppid"}, 0, "getppid -1 77\n"},
	};
	for (const auto& c : cases) {
		const std::string what = c.options.back() + " " + c.args[0];
		EXPECT_EQ(run(c.options, c.args), c.code) << what << "\n" << err_;
		EXPECT_EQ(out_, c.out) << what;
		EXPECT_EQ(err_.find(kViolation) != std::string::npos, c.code == 128 + SIGSYS)
		    << what << "\n" << err_;
	}
}

TEST_F(SandboxRun, PolicyFileAndFailures) {
	writeFile(dir_.file("p.pol"), "ERRNO(78) { fchmod { mode == 0600 } }\nDEFAULT ALLOW\n");
	writeFile(dir_.file("f"), "");
	// 0x10180: mode 0600 with a bit above the 16 the kernel reads.
	EXPECT_EQ(run({"-P", dir_.file("p.pol")}, {"fchmod", dir_.file("f"), "0x10180"}), 0) << err_;
	EXPECT_EQ(out_, "fchmod -1 78\n");

	EXPECT_EQ(run({"--seccomp_string", "ALLOW { nosuchcall }"}, {"getppid"}), 255);
	EXPECT_NE(err_.find("Could not compile policy: 1:9: Undefined identifier `nosuchcall'"),
	    std::string::npos)
	    << err_;
	EXPECT_NE(err_.find("Couldn't prepare sandboxing policy"), std::string::npos) << err_;
	EXPECT_EQ(out_, "");

	EXPECT_EQ(run({"-P", dir_.file("p.pol"), "--seccomp_string", "DEFAULT ALLOW"}, {"getppid"}),
	    255);
	EXPECT_NE(err_.find("Specify one only"), std::string::npos) << err_;
	EXPECT_EQ(out_, "");
}

}  // namespace
