// The launcher's run modes, end to end against the built program. Every run
// uses a jail whose root is the host's root bound read-write, so that the
// test's files and /bin/sh are seen inside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util.h"

namespace {

using testutil::Child;
using testutil::exitCode;
using testutil::freePort;
using testutil::waitFor;

constexpr char kJail[] =
    "mount { src: \"/\" dst: \"/\" is_bind: true rw: true is_dir: true }\n"
    "disable_rl: true\n";

const std::string kTime = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4}\])";

bool exists(const std::string& path) {
	return access(path.c_str(), F_OK) == 0;
}

size_t countOf(const std::string& text, const std::string& what) {
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
		n++;
	}
	return n;
}

// The direct children of pid.
std::vector<pid_t> childrenOf(pid_t pid) {
	std::string text = testutil::readFile(
	    "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
	std::vector<pid_t> pids;
	for (const auto& p : util::strSplit(text, ' ')) {
		if (!p.empty() && p != "\n") {
			pids.push_back(std::stoi(p));
		}
	}
	return pids;
}

class RunModes : public ::testing::Test {
       protected:
	void SetUp() override { testutil::writeFile(jail_, kJail); }

	// torvik -C <jail> <options> -- /bin/sh -c <script>
	std::vector<std::string> cmd(
	    const std::vector<std::string>& options, const std::string& script) const {
		std::vector<std::string> argv = {TORVIK_BIN, "-C", jail_};
		argv.insert(argv.end(), options.begin(), options.end());
		argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
		return argv;
	}

	testutil::TempDir dir_;
	const std::string jail_ = dir_.file("jail.cfg");
};

TEST_F(RunModes, OnceEndsWithTheProgramsStatus) {
	struct {
		const char* script;
		int want;
	} cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"exit 255", 255}};
	for (const auto& c : cases) {
		Child torvik(cmd({"-M", "o"}, c.script));
		EXPECT_EQ(exitCode(torvik.wait()), c.want) << c.script << "\n" << torvik.err();
	}
}

TEST_F(RunModes, OnceWithAProgramKilledBySignal) {
	// SIGKILL from outside: the program may be the init of its own PID
	// namespace, which takes no signal that it has no handler for.
	const std::string ready = dir_.file("ready");
	Child torvik(cmd({"-M", "o"}, "touch " + ready + "; exec sleep 100"));
	ASSERT_TRUE(waitFor([&] { return exists(ready); })) << torvik.err();
	std::vector<pid_t> jailed;
	ASSERT_TRUE(waitFor([&] {
		jailed = childrenOf(torvik.pid());
		return jailed.size() == 1;
	}));
	kill(jailed[0], SIGKILL);
	EXPECT_EQ(exitCode(torvik.wait()), 137) << torvik.err();
}

// A program that notes which signal reached it, and ends on it.
std::string trapScript(const std::string& ready, const std::string& marker) {
	return "trap 'echo TERM > " + marker + "; exit 0' TERM; trap 'echo INT > " + marker +
	       "; exit 0' INT; touch " + ready + "; while :; do sleep 0.05; done";
}

TEST_F(RunModes, FatalSignalKillsTheJailAndEnds) {
	for (const char* mode : {"o", "r"}) {
		for (int sig : {SIGINT, SIGTERM}) {
			for (bool forward : {false, true}) {
				SCOPED_TRACE(std::string("mode ") + mode + " signal " + std::to_string(sig) +
				             (forward ? " forwarded" : ""));
				const std::string tag =
				    std::string(mode) + std::to_string(sig) + (forward ? "f" : "");
				const std::string ready = dir_.file("ready" + tag);
				const std::string marker = dir_.file("marker" + tag);
				std::vector<std::string> options = {"-M", mode};
				if (forward) {
					options.push_back("--forward_signals");
				}
				Child torvik(cmd(options, trapScript(ready, marker)));
				ASSERT_TRUE(waitFor([&] { return exists(ready); })) << torvik.err();
				kill(torvik.pid(), sig);
				EXPECT_EQ(exitCode(torvik.wait()), 128 + sig);
				EXPECT_NE(torvik.err().find("Server stops due to fatal signal (" +
				                            std::to_string(sig) + ") caught. Exiting"),
				    std::string::npos)
				    << torvik.err();
				if (forward) {
					EXPECT_EQ(testutil::readFile(marker), sig == SIGINT ? "INT\n" : "TERM\n");
				} else {
					// SIGKILL leaves the trap no chance.
					EXPECT_FALSE(exists(marker));
				}
			}
		}
	}
}

TEST_F(RunModes, RerunStartsTheProgramAgainAtOnce) {
	const std::string runs = dir_.file("runs");
	Child torvik(cmd({"-M", "r"}, "echo run >> " + runs));
	// Five runs well within the time that four pauses of a second take.
	EXPECT_TRUE(waitFor([&] { return util::strSplit(testutil::readFile(runs), '\n').size() >= 5; }, 3000))
	    << torvik.err();
	kill(torvik.pid(), SIGINT);
	EXPECT_EQ(exitCode(torvik.wait()), 130);
}

TEST_F(RunModes, ListingSignalsDoNotStopTheLauncher) {
	for (const char* mode : {"o", "r"}) {
		const std::string ready = dir_.file(std::string("ready") + mode);
		Child torvik(cmd({"-M", mode}, trapScript(ready, dir_.file("marker"))));
		ASSERT_TRUE(waitFor([&] { return exists(ready); })) << torvik.err();
		// Each signal lists the one jailed process.
		size_t listed = 0;
		for (int sig : {SIGUSR1, SIGQUIT}) {
			kill(torvik.pid(), sig);
			listed++;
			EXPECT_TRUE(waitFor([&] {
				return countOf(torvik.err(), "Total number of spawned namespaces: 1\n") == listed;
			})) << mode << " " << sig << "\n" << torvik.err();
		}
		EXPECT_EQ(countOf(torvik.err(), "Remote host: [STANDALONE MODE]"), 2u) << torvik.err();
		EXPECT_TRUE(torvik.running()) << mode;
		kill(torvik.pid(), SIGTERM);
		EXPECT_EQ(exitCode(torvik.wait()), 143) << mode;
	}
}

TEST_F(RunModes, ExecveBecomesTheProgramWithoutATimer) {
	testutil::writeFile(jail_, std::string(kJail) + "clone_newpid: false\n");
	// An interval timer would survive the exec and end the sleep with SIGALRM.
	Child torvik(cmd({"-M", "e"}, "echo $$; sleep 1.3; echo done"));
	EXPECT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
	EXPECT_EQ(torvik.out(), std::to_string(torvik.pid()) + "\ndone\n");
}

TEST_F(RunModes, OpenFileLimitIsRaised) {
	struct rlimit64 lim;
	ASSERT_EQ(util::getrlimit(RLIMIT_NOFILE, &lim), 0);
	const uint64_t hard = lim.rlim_max;
	struct {
		uint64_t soft, hard, want;
	} cases[] = {
	    {1024, 4096, 4096},
	    {1024, hard, std::min<uint64_t>(hard, 8192)},
	    {100, 100, 100},
	    {std::min<uint64_t>(hard, 9000), hard, std::min<uint64_t>(hard, 9000)},
	};
	for (const auto& c : cases) {
		std::vector<std::string> argv = {"/usr/bin/prlimit",
		    "--nofile=" + std::to_string(c.soft) + ":" + std::to_string(c.hard)};
		for (const auto& a : cmd({}, "ulimit -Sn")) {
			argv.push_back(a);
		}
		Child torvik(argv);
		EXPECT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
		EXPECT_EQ(torvik.out(), std::to_string(c.want) + "\n") << c.soft << ":" << c.hard;
	}
}

TEST_F(RunModes, TerminalAttributesAreRestored) {
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	struct termios before;
	ASSERT_EQ(tcgetattr(slave, &before), 0);
	ASSERT_TRUE(before.c_lflag & ECHO);
	{
		Child torvik(cmd({}, "stty -echo; stty -a | grep -o -- -echoe* | head -n 1"), slave);
		EXPECT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
		// The program did change them.
		EXPECT_EQ(torvik.out(), "-echo\n");
	}
	struct termios after;
	ASSERT_EQ(tcgetattr(slave, &after), 0);
	EXPECT_TRUE(after.c_lflag & ECHO);
	close(slave);
	close(master);
}

TEST_F(RunModes, DaemonDetachesAndRunsTheProgram) {
	const std::string log = dir_.file("daemon.log");
	const std::string marker = dir_.file("ran");
	Child torvik(cmd({"-d", "-l", log}, "sleep 0.5; echo ran > " + marker));
	// The process we started returns at once; the daemon goes on.
	EXPECT_EQ(exitCode(torvik.wait()), 0);
	EXPECT_FALSE(exists(marker));
	EXPECT_TRUE(waitFor([&] { return testutil::readFile(marker) == "ran\n"; })) << testutil::readFile(log);
	EXPECT_TRUE(waitFor([&] { return testutil::readFile(log).find("Mode: STANDALONE_ONCE") != std::string::npos; }));
	EXPECT_EQ(torvik.err(), "");
}

TEST_F(RunModes, LogLinesOfTheLauncher) {
	Child torvik(cmd({"-v"}, "exit 0"));
	EXPECT_EQ(exitCode(torvik.wait()), 0);
	const std::string err = torvik.err();
	const std::string pid = std::to_string(torvik.pid());
	EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)\\[I\\]" + kTime + " Mode: STANDALONE_ONCE\n")))
	    << err;
	EXPECT_TRUE(std::regex_search(
	    err, std::regex("\n\\[D\\]" + kTime + "\\[" + pid + "\\] main\\(\\):\\d+ Returning with 0\n")))
	    << err;
	EXPECT_EQ(err.find('\033'), std::string::npos);
}

TEST_F(RunModes, ReallyQuietKeepsOnlyFatal) {
	Child torvik({TORVIK_BIN, "-Q", "-C", dir_.file("missing"), "--", "/bin/true"});
	EXPECT_EQ(exitCode(torvik.wait()), 255);
	auto lines = util::strSplit(torvik.err(), '\n');
	ASSERT_EQ(lines.size(), 1u) << torvik.err();
	EXPECT_TRUE(std::regex_match(lines[0],
	    std::regex("\\[F\\]" + kTime + "\\[\\d+\\] parseArgs\\(\\):\\d+ Couldn't parse configuration from '" +
	               dir_.file("missing") + "' file")))
	    << lines[0];
}

int connectTo(uint16_t port) {
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(s, (struct sockaddr*)&addr, sizeof(addr)) == -1) {
		close(s);
		return -1;
	}
	return s;
}

// Reads until want bytes arrived, end of file or the timeout.
std::string readSome(int fd, size_t want, int timeout_ms = 5000) {
	std::string got;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0) {
			continue;
		}
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0) {
			break;
		}
		got.append(buf, n);
	}
	return got;
}

class ListenMode : public RunModes {
       protected:
	// Starts the launcher in LISTEN mode and connects to it.
	std::unique_ptr<Child> start(const std::string& script, int* conn) {
		auto torvik = std::make_unique<Child>(
		    cmd({"-M", "l", "--bindhost", "127.0.0.1", "-p", std::to_string(port_)}, script));
		*conn = -1;
		waitFor([&] { return (*conn = connectTo(port_)) >= 0 || !torvik->running(); });
		return torvik;
	}

	const uint16_t port_ = freePort();
};

TEST_F(ListenMode, EchoThroughCat) {
	int conn;
	auto torvik = start("exec cat", &conn);
	ASSERT_GE(conn, 0) << torvik->err();
	std::string big(100000, 'z');
	for (const std::string& msg : {std::string("hello\n"), big}) {
		ASSERT_TRUE(util::writeToFd(conn, msg.data(), msg.size()));
		EXPECT_EQ(readSome(conn, msg.size()), msg);
	}
	close(conn);
	kill(torvik->pid(), SIGINT);
	EXPECT_EQ(exitCode(torvik->wait()), 0) << torvik->err();
	EXPECT_NE(torvik->err().find("Server stops due to fatal signal (2) caught. Exiting"), std::string::npos);
}

TEST_F(ListenMode, ClientShutdownEndsTheConnectionAndKillsTheProgram) {
	const std::string marker = dir_.file("late");
	int conn;
	auto torvik = start("cat >/dev/null; sleep 2; touch " + marker, &conn);
	ASSERT_GE(conn, 0) << torvik->err();
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(shutdown(conn, SHUT_WR), 0);
	EXPECT_EQ(readSome(conn, 1, 3000), "");
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
	close(conn);
	std::this_thread::sleep_for(std::chrono::milliseconds(2500));
	EXPECT_FALSE(exists(marker));
	EXPECT_TRUE(torvik->running());
	kill(torvik->pid(), SIGTERM);
	EXPECT_EQ(exitCode(torvik->wait()), 0);
}

TEST_F(ListenMode, ProgramEndingClosesTheConnection) {
	int conn;
	auto torvik = start("echo bye", &conn);
	ASSERT_GE(conn, 0) << torvik->err();
	EXPECT_EQ(readSome(conn, 100), "bye\n");
	close(conn);
	kill(torvik->pid(), SIGUSR1);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_TRUE(torvik->running());
	kill(torvik->pid(), SIGINT);
	EXPECT_EQ(exitCode(torvik->wait()), 0);
}

// Run as the init of a PID namespace of the test's own (with its own procfs),
// where the test can hand out the pid of a reaped jailed process again. The
// jailed shell ends at once but leaves a child in a session of its own (so
// that nothing uses the shell's pid any more) holding the connection's pipes
// open; after it is reaped, an unrelated process gets its pid, and the client
// then ends the connection. Returns 0 when that process survived.
int reusedPidSurvives(const std::vector<std::string>& argv, uint16_t port) {
	if (mount("", "/", nullptr, MS_PRIVATE | MS_REC, nullptr) == -1 ||
	    mount("proc", "/proc", "proc", 0, nullptr) == -1) {
		return 10;
	}
	Child torvik(argv);
	int conn = -1;
	waitFor([&] { return (conn = connectTo(port)) >= 0 || !torvik.running(); });
	if (conn < 0) {
		fprintf(stderr, "%s", torvik.err().c_str());
		return 11;
	}
	static const std::regex reaped(R"(pid=(\d+) \(.*\) exited with status)");
	std::smatch m;
	std::string err;
	if (!waitFor([&] { return std::regex_search(err = torvik.err(), m, reaped); })) {
		fprintf(stderr, "%s", err.c_str());
		return 12;
	}
	const pid_t jailed = std::stoi(m[1]);
	// Its session may still hold the pid for a moment, until the child has
	// made its own.
	pid_t other = -1;
	for (int tries = 0; tries < 200 && other != jailed; tries++) {
		if (other > 0) {
			kill(other, SIGKILL);
			waitpid(other, nullptr, 0);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		testutil::writeFile("/proc/sys/kernel/ns_last_pid", std::to_string(jailed - 1));
		other = fork();
		if (other == 0) {
			close(conn);
			pause();
			_exit(0);
		}
	}
	if (other != jailed) {
		kill(other, SIGKILL);
		return 13;
	}
	close(conn);
	if (!waitFor([&] { return torvik.err().find("#0 connection closed") != std::string::npos; })) {
		fprintf(stderr, "%s", torvik.err().c_str());
		return 14;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	int status;
	const bool alive = waitpid(other, &status, WNOHANG) == 0;
	kill(other, SIGKILL);
	return alive ? 0 : 15;
}

TEST_F(ListenMode, EndingAConnectionSparesAProcessThatGotItsPid) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root for a PID namespace";
	}
	// The jail shares the test's PID namespace, so its pid is one of ours.
	const auto argv = cmd({"-v", "-M", "l", "--bindhost", "127.0.0.1", "-p",
	                          std::to_string(port_), "--disable_clone_newpid"},
	    "exec 3<&0; setsid sleep 20 <&3 3<&- & exit 0");
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) == -1) {
			_exit(9);
		}
		pid_t init = fork();
		if (init == 0) {
			_exit(reusedPidSurvives(argv, port_));
		}
		int status;
		waitpid(init, &status, 0);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// 13: the pid could not be handed out again; 15: the process was killed.
	EXPECT_EQ(exitCode(status), 0);
}

TEST_F(ListenMode, PortInUse) {
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(s, (struct sockaddr*)&addr, sizeof(addr)), 0);
	ASSERT_EQ(listen(s, 1), 0);
	socklen_t len = sizeof(addr);
	getsockname(s, (struct sockaddr*)&addr, &len);
	Child torvik(cmd({"--bindhost", "127.0.0.1", "-p", std::to_string(ntohs(addr.sin_port))}, "exit 0"));
	EXPECT_EQ(exitCode(torvik.wait()), 1) << torvik.err();
	close(s);
}

}  // namespace
