// The network side: listening socket, accepting, connection limits and
// address texts on loopback; interfaces inside network namespaces made by
// the test; the pasta start-up with a fake pasta recording its command line,
// and the real pasta run by an unprivileged user the test creates.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs.h"
#include "net.h"
#include "test_util.h"
#include "torvik.h"
#include "util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using UserNet = torvik::TorvikConfig::UserNet;

// Checks the launcher's networking from single calls up to the whole program. Most direct cases
// fill tvk_.cfg, call a net:: function and look at its result and at the log file, which forked
// children write to as well. Work that needs a network namespace runs in a forked child, so that
// the test process keeps its own, and comes back as an exit code. PastaTest puts a recording
// program in place of pasta and compares its command line. The e2e cases start the launcher binary
// and judge it by exit code, output and log.
class NetTest : public ::testing::Test {
       protected:
	void SetUp() override {
		// At this level debug lines reach the file too, and some cases match on them. The
		// directory belongs to one test, so log() holds no lines of another.
		logs::setLogLevel(logs::DEBUG);
		logs::logFile(dir_.file("log"), STDERR_FILENO);
	}
	// Turns logging away from the file before dir_, a member of the fixture, is destroyed.
	void TearDown() override { logs::logFile("", STDERR_FILENO); }

	// Reads the file anew at each call, so lines added since by this process or by a child are
	// included.
	std::string log() const { return testutil::readFile(dir_.file("log")); }

	testutil::TempDir dir_;
	tvk_t tvk_;
};

using util::Fd;

// With port 0 the kernel picks a free port, and this reads it back. The launcher's socket is
// AF_INET6 even for an IPv4 bind host, hence sockaddr_in6.
int listenPort(int fd) {
	struct sockaddr_in6 a = {};
	socklen_t len = sizeof(a);
	EXPECT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
	return ntohs(a.sin6_port);
}

// A blocking IPv4 client connected from src to 127.0.0.1:port.
int connect4(const char* src, int port) {
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in s = {};
	s.sin_family = AF_INET;
	inet_pton(AF_INET, src, &s.sin_addr);
	EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&s), sizeof(s)), 0) << strerror(errno);
	struct sockaddr_in d = {};
	d.sin_family = AF_INET;
	d.sin_port = htons(port);
	inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
	// The kernel completes the connection from the listen backlog, so this returns before anyone
	// has accepted, and one thread can play both sides.
	EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&d), sizeof(d)), 0)
	    << strerror(errno);
	return fd;
}

// Accepts one pending connection, waiting for it to arrive.
int acceptWait(int lfd) {
	// Up to 200 tries, 10 ms apart, or about two seconds. The listening socket is non-blocking, so
	// a try with nothing pending returns at once.
	for (int i = 0; i < 200; i++) {
		int fd = net::acceptConn(lfd);
		if (fd >= 0) {
			return fd;
		}
		usleep(10 * 1000);
	}
	return -1;
}

TEST_F(NetTest, Ipv4BindhostListensOnTheMappedAddress) {
	tvk_.cfg.set_bindhost("127.0.0.1");
	tvk_.cfg.set_port(0);
	Fd lfd(net::getRecvSocket(&tvk_));
	ASSERT_GE(lfd.get(), 0);
	int port = listenPort(lfd.get());
	EXPECT_NE(fcntl(lfd.get(), F_GETFL) & O_NONBLOCK, 0);
	// false asks for the local end of the socket, true for the peer. The IPv4 address appears in
	// its IPv6-mapped form.
	EXPECT_EQ(net::connToText(lfd.get(), false, nullptr),
	    "[::ffff:127.0.0.1]:" + std::to_string(port));
	EXPECT_THAT(log(), HasSubstr("Converting bind IPv4:'127.0.0.1' to IPv6:'::ffff:127.0.0.1'"));
	EXPECT_THAT(log(), HasSubstr("Listening on [::ffff:127.0.0.1]:" + std::to_string(port)));

	Fd cli(connect4("127.0.0.1", port));
	Fd conn(acceptWait(lfd.get()));
	ASSERT_GE(conn.get(), 0);
	// On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so the flag
	// has to be set for each connection.
	EXPECT_NE(fcntl(conn.get(), F_GETFL) & O_NONBLOCK, 0);

	struct sockaddr_in c = {};
	socklen_t clen = sizeof(c);
	// The client's own address, with the port the kernel chose, is what the server must see as its
	// peer.
	ASSERT_EQ(getsockname(cli.get(), reinterpret_cast<struct sockaddr*>(&c), &clen), 0);
	std::string peer = "[::ffff:127.0.0.1]:" + std::to_string(ntohs(c.sin_port));
	struct sockaddr_in6 got;
	// Filled with a pattern so that the checks below can succeed only on fields that connToText
	// has written.
	memset(&got, 0xAA, sizeof(got));
	EXPECT_EQ(net::connToText(conn.get(), true, &got), peer);
	EXPECT_EQ(got.sin6_family, AF_INET6);
	EXPECT_EQ(ntohs(got.sin6_port), ntohs(c.sin_port));
	EXPECT_THAT(log(), HasSubstr("New connection from: " + peer + " on: [::ffff:127.0.0.1]:" +
			       std::to_string(port)));
}

TEST_F(NetTest, Ipv6LoopbackBindhost) {
	tvk_.cfg.set_bindhost("::1");
	Fd lfd(net::getRecvSocket(&tvk_));
	ASSERT_GE(lfd.get(), 0);
	EXPECT_EQ(net::connToText(lfd.get(), false, nullptr), "[::1]:" + std::to_string(listenPort(lfd.get())));
}

TEST_F(NetTest, UnparsableBindhostFails) {
	// A host name is refused, not looked up: the bind host has to be a numeric address. Both texts
	// in the message are equal, as no IPv4 conversion took place.
	tvk_.cfg.set_bindhost("localhost");
	EXPECT_EQ(net::getRecvSocket(&tvk_), -1);
	EXPECT_THAT(log(), HasSubstr("Couldn't convert 'localhost' (orig:'localhost') into AF_INET6 "
				     "address"));
}

TEST_F(NetTest, PortInUseFailsAtBind) {
	tvk_.cfg.set_bindhost("::1");
	// Has to stay open until the second attempt; closing it would free the port.
	Fd first(net::getRecvSocket(&tvk_));
	ASSERT_GE(first.get(), 0);
	int port = listenPort(first.get());
	tvk_.cfg.set_port(port);
	EXPECT_EQ(net::getRecvSocket(&tvk_), -1);
	EXPECT_THAT(log(), HasSubstr("bind(host:[::1] (orig:'::1'), port:" + std::to_string(port) +
				     "): Address already in use"));
}

TEST_F(NetTest, PortAbove65535IsFatal) {
	tvk_.cfg.set_port(65536);
	// Runs in a forked child, because the call ends the process. The child inherits the log file,
	// which is why the message can be checked afterwards. 65536 is the first value out of range.
	EXPECT_EXIT(net::getRecvSocket(&tvk_), ::testing::ExitedWithCode(255), "");
	EXPECT_THAT(log(), HasSubstr("TCP port 65536 out of bounds (0 <= port <= 65535), specify one "
				     "with --port <port>"));
}

TEST_F(NetTest, AcceptWithNothingPendingFails) {
	tvk_.cfg.set_bindhost("::1");
	Fd lfd(net::getRecvSocket(&tvk_));
	ASSERT_GE(lfd.get(), 0);
	// Cleared so that EAGAIN must come from this call. The value also has to survive the log line
	// that acceptConn writes.
	errno = 0;
	EXPECT_EQ(net::acceptConn(lfd.get()), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_THAT(log(), HasSubstr("accept(" + std::to_string(lfd.get()) + "): Resource temporarily"));
}

TEST_F(NetTest, AddressTextsOfNonSockets) {
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	Fd r(p[0]), w(p[1]);
	// A descriptor that is not a socket, as when the launcher serves no connection, gets a fixed
	// text and no error.
	EXPECT_EQ(net::connToText(r.get(), true, nullptr), "[STANDALONE MODE]");

	Fd unconnected(socket(AF_INET6, SOCK_STREAM, 0));
	struct sockaddr_in6 untouched;
	memset(&untouched, 0x55, sizeof(untouched));
	EXPECT_EQ(net::connToText(unconnected.get(), true, &untouched), "[unknown]");
	// When the peer cannot be determined, the caller's structure must stay as it was; its first
	// byte stands for the rest.
	EXPECT_EQ(reinterpret_cast<unsigned char*>(&untouched)[0], 0x55);
	EXPECT_THAT(log(), HasSubstr("getpeername(" + std::to_string(unconnected.get()) +
				     "): Transport endpoint is not connected"));
}

// Connection limits against a process table holding jails of given peers.
TEST_F(NetTest, ConnectionLimits) {
	tvk_.cfg.set_port(0);
	Fd lfd(net::getRecvSocket(&tvk_));
	ASSERT_GE(lfd.get(), 0);
	int port = listenPort(lfd.get());

	// Two connections from 127.0.0.2 and one from 127.0.0.3.
	Fd c1(connect4("127.0.0.2", port)), s1(acceptWait(lfd.get()));
	Fd c2(connect4("127.0.0.2", port)), s2(acceptWait(lfd.get()));
	Fd c3(connect4("127.0.0.3", port)), s3(acceptWait(lfd.get()));
	ASSERT_GE(s3.get(), 0);

	// Puts a jail into the table as if it served the peer of fd. The pids are made up and no
	// process runs behind them. remote_addr is filled by connToText.
	auto addJail = [this](pid_t pid, int fd) {
		pids_t p = {};
		p.remote_txt = net::connToText(fd, true, &p.remote_addr);
		// -1 means that there is none. The zeros of the initializer would read as descriptor 0 and
		// pid 0.
		p.pid_syscall_fd = -1;
		p.pasta_pid = -1;
		tvk_.pids[pid] = p;
	};

	// No limits: always accepted.
	addJail(100, s1.get());
	EXPECT_TRUE(net::limitConns(&tvk_, s2.get()));

	// One jail per address: a second from 127.0.0.2 is refused (its port
	// differs), one from 127.0.0.3 is not.
	tvk_.cfg.set_max_conns_per_ip(1);
	EXPECT_FALSE(net::limitConns(&tvk_, s2.get()));
	std::string peer2 = net::connToText(s2.get(), true, nullptr);
	EXPECT_THAT(log(), HasSubstr("Rejecting connection from '" + peer2 +
				     "', max_conns_per_ip limit reached: 1"));
	EXPECT_TRUE(net::limitConns(&tvk_, s3.get()));

	tvk_.cfg.set_max_conns_per_ip(2);
	// One jail for this address is below the limit of 2. Once jail 101 is added the count is 2,
	// and the same connection is refused.
	EXPECT_TRUE(net::limitConns(&tvk_, s2.get()));
	addJail(101, s2.get());
	EXPECT_FALSE(net::limitConns(&tvk_, s2.get()));

	// The global limit counts every jail, whatever its peer.
	tvk_.cfg.set_max_conns_per_ip(0);
	tvk_.cfg.set_max_conns(3);
	// Two jails are recorded, so a limit of 3 leaves room for one more and a limit of 2 does not,
	// although this peer has no jail yet.
	EXPECT_TRUE(net::limitConns(&tvk_, s3.get()));
	tvk_.cfg.set_max_conns(2);
	EXPECT_FALSE(net::limitConns(&tvk_, s3.get()));
	EXPECT_THAT(log(), HasSubstr("Rejecting connection, max_conns limit reached: 2"));
}

// Runs fn in a forked child inside a new network namespace; its exit code.
int inNewNetns(const std::function<int()>& fn) {
	pid_t pid = fork();
	if (pid == 0) {
		// 100 stands apart from the small codes that the lambdas return, so a namespace that could
		// not be made is not mistaken for a failed check.
		if (unshare(CLONE_NEWNET) == -1) {
			_exit(100);
		}
		// _exit skips destructors and exit handlers, which belong to the test process: the child
		// must not remove the temporary directory or report results.
		_exit(fn());
	}
	int status;
	waitpid(pid, &status, 0);
	return testutil::exitCode(status);
}

short ifaceFlags(const char* name) {
	// The socket is just a handle for the ioctl. The name in ifr selects the interface, looked up
	// in the network namespace the socket was made in.
	Fd s(socket(AF_INET, SOCK_DGRAM, 0));
	struct ifreq ifr = {};
	snprintf(ifr.ifr_name, IF_NAMESIZE, "%s", name);
	if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) == -1) {
		return -1;
	}
	return ifr.ifr_flags;
}

// Whether a TCP connection to 127.0.0.1 works here.
bool loopbackWorks() {
	Fd l(socket(AF_INET, SOCK_STREAM, 0));
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(l.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == -1 || listen(l.get(), 1) == -1) {
		return false;
	}
	socklen_t len = sizeof(a);
	getsockname(l.get(), reinterpret_cast<struct sockaddr*>(&a), &len);
	Fd c(socket(AF_INET, SOCK_STREAM, 0));
	// The backlog completes the connection without an accept. Failure to bind or listen counts as
	// not working too.
	return connect(c.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0;
}

TEST_F(NetTest, LoopbackComesUpInTheNewNamespace) {
	// The exit code names the step that went wrong: 1 for a loopback that was up too early, 2 and
	// 3 for the set-up, 4 for a connection that fails, 5 for the repeated call.
	EXPECT_EQ(inNewNetns([this] {
		if (ifaceFlags("lo") & IFF_UP || loopbackWorks()) {
			return 1;  // the namespace must start with it down
		}
		if (!net::initNsFromChild(&tvk_)) {
			return 2;
		}
		if ((ifaceFlags("lo") & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
			return 3;
		}
		// Already up: nothing to do, still a success.
		return !loopbackWorks() ? 4 : net::initNs(&tvk_) ? 0 : 5;
	}),
	    0);
}

TEST_F(NetTest, LoopbackStaysDownWhenAsked) {
	tvk_.cfg.set_iface_no_lo(true);
	EXPECT_EQ(inNewNetns([this] {
		// Leaving the loopback down is no error: the set-up still has to report success, and 2 and
		// 3 tell the two failures apart.
		return !net::initNsFromChild(&tvk_) ? 2 : (ifaceFlags("lo") & IFF_UP) ? 3 : 0;
	}),
	    0);
}

// With a new network namespace, the traffic rule would make the child's set-up fail and the
// macvlan the parent's, as other cases here show. Success therefore means that both were passed
// over.
TEST_F(NetTest, WithoutNewNetnsNothingIsTouched) {
	tvk_.cfg.set_clone_newnet(false);
	tvk_.cfg.add_traffic_rule();
	tvk_.cfg.set_macvlan_iface("nonexistent0");
	EXPECT_TRUE(net::initNsFromChild(&tvk_));
	EXPECT_TRUE(net::initParent(&tvk_, getpid(), -1));
}

TEST_F(NetTest, TrafficRulesAreRefusedInTheChild) {
	tvk_.cfg.add_traffic_rule();
	// The result is turned round: 0 means that the set-up refused, 1 that it wrongly went through.
	EXPECT_EQ(inNewNetns([this] { return net::initNsFromChild(&tvk_) ? 1 : 0; }), 0);
	EXPECT_THAT(log(), HasSubstr("Traffic rules requested but torvik was built without libnl3 "
				     "support"));
}

TEST_F(NetTest, VsInterfaceGetsAddressMaskAndRoute) {
	// The value only switches on the configuration of the interface named vs; no interface called
	// "unused" is looked for here.
	tvk_.cfg.set_macvlan_iface("unused");
	tvk_.cfg.set_macvlan_vs_ip("10.77.0.2");
	tvk_.cfg.set_macvlan_vs_nm("255.255.0.0");
	tvk_.cfg.set_macvlan_vs_gw("10.77.0.1");
	std::string out = dir_.file("ip");
	EXPECT_EQ(inNewNetns([this, &out] {
		// A veth pair provides an interface with the expected name. It lives in the child's
		// namespace and vanishes with it.
		if (system("ip link add vs type veth peer name vsp") != 0) {
			return 10;
		}
		if (!net::initNsFromChild(&tvk_)) {
			return 11;
		}
		// Asks the ip tool, not the code under test, what was configured. The output goes through
		// a file, since the child shares the file system with the test but returns just a number.
		std::string cmd = "(ip -4 -o addr show dev vs; ip -4 route show default) > " + out;
		return system(cmd.c_str()) == 0 ? 0 : 12;
	}),
	    0);
	std::string ip = testutil::readFile(out);
	EXPECT_THAT(ip, HasSubstr("inet 10.77.0.2/16"));
	EXPECT_THAT(ip, HasSubstr("default via 10.77.0.1 dev vs"));
}

TEST_F(NetTest, VsInterfaceFailures) {
	tvk_.cfg.set_macvlan_iface("unused");
	// No such interface in the namespace.
	EXPECT_EQ(inNewNetns([this] { return net::initNsFromChild(&tvk_) ? 1 : 0; }), 0);
	// The address in the message is the default, as none has been set so far.
	EXPECT_THAT(log(), HasSubstr("ioctl(iface='vs', SIOCSIFADDR, '192.168.0.2'): No such device"));

	tvk_.cfg.set_macvlan_vs_ip("not-an-ip");
	EXPECT_EQ(inNewNetns([this] { return net::initNsFromChild(&tvk_) ? 1 : 0; }), 0);
	EXPECT_THAT(log(), HasSubstr("Cannot convert 'not-an-ip' into an IPv4 address"));

	// An unset address leaves the interface alone.
	tvk_.cfg.set_macvlan_vs_ip("0.0.0.0");
	// Here 0 means success. The namespace still has no vs interface, so the call can succeed only
	// by not touching it.
	EXPECT_EQ(inNewNetns([this] { return net::initNsFromChild(&tvk_) ? 0 : 1; }), 0);
	EXPECT_THAT(log(), HasSubstr("IPv4 address for interface 'vs' not set"));
}

TEST_F(NetTest, NetlinkFeaturesAreRefusedInTheParent) {
	tvk_.cfg.add_iface_own("eth7");
	EXPECT_FALSE(net::initParent(&tvk_, getpid(), -1));
	// Cleared so that the second refusal is due to the macvlan setting alone.
	tvk_.cfg.clear_iface_own();
	tvk_.cfg.set_macvlan_iface("eth7");
	EXPECT_FALSE(net::initParent(&tvk_, getpid(), -1));
	EXPECT_THAT(log(), HasSubstr("Features requiring Netlink (iface_own, macvlan) are requested "
				     "but torvik was built without libnl3 support"));
}

TEST_F(NetTest, UserNetNeedsANetworkNamespace) {
	tvk_.cfg.set_clone_newnet(false);
	tvk_.cfg.mutable_user_net()->set_backend(UserNet::PASTA);
	// Creates the empty pasta message. Without it the back end would have nothing to start, which
	// is a success.
	tvk_.cfg.mutable_user_net()->mutable_pasta();
	EXPECT_FALSE(net::initParent(&tvk_, getpid(), -1));
	EXPECT_THAT(log(), HasSubstr("Support for User-Mode Networking requested but CLONE_NEWNET is "
				     "not enabled"));
}

TEST_F(NetTest, UserNetEngineWithoutASocketFails) {
	tvk_.cfg.mutable_user_net()->set_backend(UserNet::NSTUN);
	EXPECT_FALSE(net::initParent(&tvk_, getpid(), -1));
	EXPECT_THAT(log(), HasSubstr("nstun_init_parent() failed"));
	// The same missing socket, seen from the child's side. 0 again means that the call refused.
	EXPECT_EQ(inNewNetns([this] { return net::initChildPreSync(&tvk_, -1) ? 1 : 0; }), 0);
	EXPECT_THAT(log(), HasSubstr("nstun_init_child() failed"));

	// Any other back end has nothing to do in the child.
	tvk_.cfg.mutable_user_net()->set_backend(UserNet::PASTA);
	EXPECT_TRUE(net::initChildPreSync(&tvk_, -1));
}

// Starts the fake pasta for a jail record and returns what it recorded.
class PastaTest : public NetTest {
       protected:
	// The variables are set in this process, and the program started later inherits them. The
	// record for kJail has to exist beforehand, because initParent notes the pasta pid in it.
	void SetUp() override {
		NetTest::SetUp();
		setenv("TORVIK_PASTA_PATH", FAKE_PASTA, 1);
		setenv("FAKE_PASTA_OUT", dir_.file("args").c_str(), 1);
		tvk_.cfg.mutable_user_net()->set_backend(UserNet::PASTA);
		pids_t p = {};
		p.pid_syscall_fd = -1;
		p.pasta_pid = -1;
		tvk_.pids[kJail] = p;
	}
	// Calling this is enough to create the message with its defaults, and so to have pasta
	// started.
	UserNet::Pasta* pasta() { return tvk_.cfg.mutable_user_net()->mutable_pasta(); }

	// Runs the parent's set-up; the recorded lines and the fake's exit code.
	bool start(std::vector<std::string>* lines, int* code) {
		bool ok = net::initParent(&tvk_, kJail, -1);
		pid_t pasta_pid = tvk_.pids[kJail].pasta_pid;
		// If no program was started, code keeps the caller's value. Callers preset -2 to recognise
		// that.
		if (pasta_pid > 0) {
			int status;
			// Waiting comes before reading: once the fake has ended, its record is complete.
			EXPECT_EQ(waitpid(pasta_pid, &status, 0), pasta_pid);
			*code = testutil::exitCode(status);
		}
		*lines = util::strSplit(testutil::readFile(dir_.file("args")), '\n');
		return ok;
	}
	std::vector<std::string> argsOnly(const std::vector<std::string>& lines) {
		std::vector<std::string> a;
		for (const auto& l : lines) {
			// Leaves out the descriptor lines and the empty piece after the last newline. An
			// argument beginning with "fd" would be dropped as well; the default addresses begin
			// with "fc".
			if (l.rfind("fd", 0) != 0 && !l.empty()) {
				a.push_back(l);
			}
		}
		return a;
	}

	// No such process is needed: the fake merely writes the number down as its last argument.
	static constexpr pid_t kJail = 4242;
};

TEST_F(PastaTest, DefaultCommandLine) {
	pasta();
	std::vector<std::string> lines;
	int code = -2;
	ASSERT_TRUE(start(&lines, &code));
	EXPECT_EQ(code, 0);
	// The order counts. The IPv4 address, mask and gateway come first, the IPv6 pair next, then
	// the interface name, the four port maps and the jail's pid.
	EXPECT_THAT(argsOnly(lines),
	    ::testing::ElementsAre("pasta", "-f", "-q", "--no-dhcp", "--no-dhcpv6", "--no-ra",
		"--config-net", "-a", "10.255.255.2", "-n", "255.255.255.0", "-g", "10.255.255.1",
		"-a", "fc00::2", "-g", "fc00::1", "-I", "eth0", "-t", "none", "-u", "none", "-T",
		"none", "-U", "none", "4242"));
	// Standard descriptors on /dev/null, nothing else inherited.
	EXPECT_THAT(lines, ::testing::IsSupersetOf({"fd0 /dev/null", "fd1 /dev/null", "fd2 /dev/null"}));
	// The subset check above would let further descriptors pass. This loop catches an inherited
	// one, such as the log file.
	for (const auto& l : lines) {
		if (l.rfind("fd", 0) == 0) {
			EXPECT_THAT(l, HasSubstr("/dev/null"));
		}
	}
	EXPECT_GT(tvk_.pids[kJail].pasta_pid, 0);
	EXPECT_THAT(log(), HasSubstr("Spawned pasta for pid=4242, pasta_pid="));
}

TEST_F(PastaTest, CommandLineVariants) {
	struct Case {
		const char* name;
		std::function<void(tvk_t*)> set;
		std::vector<std::string> args;
	};
	// P creates the pasta message on first use, so a case that calls it also causes pasta to be
	// started.
	auto P = [](tvk_t* t) { return t->cfg.mutable_user_net()->mutable_pasta(); };
	auto U = [](tvk_t* t) { return t->cfg.mutable_user_net(); };
	const std::vector<std::string> maps = {"-t", "none", "-u", "none", "-T", "none", "-U", "none"};
	// The first list is taken by value, so the shared maps list is copied and can be used again.
	auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const Case cases[] = {
	    {"no nat", [&](tvk_t* t) { P(t)->set_nat(false); },
		with(with({"pasta", "-f", "-q"}, maps), {"--splice-only", "4242"})},
	    {"no nat, custom maps",
		[&](tvk_t* t) {
			// An emptied map drops its option altogether, -u and -U here, instead of passing an
			// empty argument. Without NAT no address options appear, and --splice-only precedes
			// the pid.
			P(t)->set_nat(false);
			P(t)->set_tcp_map_in("8080");
			P(t)->set_udp_map_in("");
			P(t)->set_tcp_map_out("auto");
			P(t)->set_udp_map_out("");
		},
		{"pasta", "-f", "-q", "-t", "8080", "-T", "auto", "--splice-only", "4242"}},
	    {"everything toggled",
		[&](tvk_t* t) {
			// Switching DHCP and router advertisements on removes the matching --no- options, and
			// --config-net goes too. The emptied mask, gateway, IPv6 address and interface name
			// take their options with them, and IPv6 switched off adds -4.
			P(t)->set_enable_ip4_dhcp(true);
			P(t)->set_enable_ip6_dhcp(true);
			P(t)->set_enable_ip6_ra(true);
			P(t)->set_enable_dns(true);
			P(t)->set_dns_forward("10.255.255.53");
			P(t)->set_enable_tcp(false);
			P(t)->set_enable_udp(false);
			P(t)->set_enable_icmp(false);
			P(t)->set_map_gw(false);
			P(t)->set_mask4("");
			U(t)->set_gw4("");
			U(t)->set_ip6("");
			U(t)->set_ns_iface("");
			P(t)->set_ip6_enabled(false);
		},
		with({"pasta", "-f", "-q", "--dhcp-dns", "--dns-forward", "10.255.255.53", "--no-tcp",
			 "--no-udp", "--no-icmp", "--no-map-gw", "-a", "10.255.255.2", "-4"},
		    with(maps, {"4242"}))},
	    {"ip4 only dhcp, ip4 off, no ip4 address",
		[&](tvk_t* t) {
			// The IPv4 mask and gateway keep their defaults here, yet neither is passed once the
			// address is empty. IPv4 switched off adds -6.
			P(t)->set_enable_ip4_dhcp(true);
			P(t)->set_ip4_enabled(false);
			U(t)->set_ip4("");
			U(t)->set_gw6("");
		},
		with({"pasta", "-f", "-q", "--no-dhcpv6", "--no-ra", "-a", "fc00::2", "-6", "-I",
			 "eth0"},
		    with(maps, {"4242"}))},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		tvk_t t;
		t.cfg = tvk_.cfg;
		t.pids = tvk_.pids;
		c.set(&t);
		// start() works on tvk_, so the case's copy is swapped in and, after the checks, the
		// untouched settings are swapped back for the next case.
		std::swap(t, tvk_);
		std::vector<std::string> lines;
		int code = -2;
		// Removes the previous case's record, which would otherwise be read as this one's if
		// nothing was written.
		unlink(dir_.file("args").c_str());
		ASSERT_TRUE(start(&lines, &code));
		EXPECT_EQ(code, 0);
		EXPECT_EQ(argsOnly(lines), c.args);
		std::swap(t, tvk_);
	}
}

TEST_F(PastaTest, NoPastaMessageStartsNothing) {
	EXPECT_TRUE(net::initParent(&tvk_, kJail, -1));
	EXPECT_EQ(tvk_.pids[kJail].pasta_pid, -1);
	// The missing record shows that no program ran, beyond the pid not being set.
	EXPECT_EQ(access(dir_.file("args").c_str(), F_OK), -1);
}

TEST_F(PastaTest, BothFamiliesOffEndsBeforeExecution) {
	pasta()->set_ip4_enabled(false);
	pasta()->set_ip6_enabled(false);
	std::vector<std::string> lines;
	int code = -2;
	// Nothing was executed and no errno reported: the start counts as made,
	// and the early exit is what the reaper then sees.
	EXPECT_TRUE(start(&lines, &code));
	// 1 is the exit code of the forked process itself, since the fake was not reached and recorded
	// nothing.
	EXPECT_EQ(code, 1);
	EXPECT_TRUE(lines.empty());
	EXPECT_THAT(log(), HasSubstr("Both IPv4 and IPv6 disabled for user networking"));
}

TEST_F(PastaTest, MissingProgramFailsTheLaunch) {
	pasta();
	setenv("TORVIK_PASTA_PATH", dir_.file("no-such-pasta").c_str(), 1);
	EXPECT_FALSE(net::initParent(&tvk_, kJail, -1));
	EXPECT_EQ(tvk_.pids[kJail].pasta_pid, -1);
	EXPECT_THAT(log(), HasSubstr("Pasta execution failed, error: No such file or directory"));
	// The forked process was reaped.
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	// ECHILD means that this process has no children left, not even one that has ended and waits
	// to be collected.
	EXPECT_EQ(errno, ECHILD);
}

TEST_F(PastaTest, FailedStartIsSeenUnderAFastTimer) {
	// Signals that interrupt the wait for the start report must not turn a
	// failed start into a successful one.
	struct sigaction sa = {};
	// The handler does nothing, but it has to exist: without SA_RESTART in sa_flags, its signals
	// make blocking calls return early with EINTR.
	sa.sa_handler = [](int) {};
	ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
	// The first signal comes after 100 microseconds and further ones at the same interval, so some
	// are likely to hit the short wait.
	struct itimerval it = {{0, 100}, {0, 100}};
	ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
	pasta();
	setenv("TORVIK_PASTA_PATH", dir_.file("no-such-pasta").c_str(), 1);
	int failures = 0;
	// Where a signal lands depends on timing, so one launch would prove little. Each of the 30 has
	// to be reported as failed.
	for (int i = 0; i < 30; i++) {
		failures += net::initParent(&tvk_, kJail, -1) ? 0 : 1;
	}
	// An all-zero timer value stops the timer, before further calls can be interrupted.
	struct itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
	EXPECT_EQ(failures, 30);
	EXPECT_EQ(tvk_.pids[kJail].pasta_pid, -1);
}

// A system user for the test's lifetime.
class FixtureUser {
       public:
	FixtureUser() {
		// The pid keeps the names of tests running in parallel apart.
		name_ = "tvkn" + std::to_string(getpid());
		// Parallel tests may hold the lock on the user database for a moment.
		std::string cmd = "useradd -M -N -r -s /usr/sbin/nologin " + name_ + " 2>/dev/null";
		// Up to 50 tries with pauses of 100 ms, so about five seconds of waiting at most.
		for (int i = 0; i < 50 && !ok_; i++) {
			ok_ = system(cmd.c_str()) == 0;
			if (!ok_) {
				usleep(100 * 1000);
			}
		}
		// If the lookup fails, uid_ stays 0 and ok() turns false, so a case does not go on as root
		// by mistake.
		struct passwd* pw = ok_ ? getpwnam(name_.c_str()) : nullptr;
		if (pw != nullptr) {
			uid_ = pw->pw_uid;
			gid_ = pw->pw_gid;
		}
	}
	// Runs in the test process. Children forked while the object lives leave through _exit or
	// exec, so they do not delete the user early.
	~FixtureUser() {
		if (ok_) {
			std::string cmd = "userdel " + name_ + " 2>/dev/null";
			for (int i = 0; i < 50 && system(cmd.c_str()) != 0; i++) {
				usleep(100 * 1000);
			}
		}
	}
	bool ok() const { return ok_ && uid_ != 0; }
	uid_t uid() const { return uid_; }
	gid_t gid() const { return gid_; }

       private:
	std::string name_;
	bool ok_ = false;
	uid_t uid_ = 0;
	gid_t gid_ = 0;
};

// Gives this process a private mount namespace in which /dev/net/tun may be
// opened by everyone: the host's node is for root only.
bool openTunForAll(const std::string& dir) {
	// Needs root, so callers run it before they give up their ids. Making all mounts private first
	// keeps the ones below from spreading to the host. The tmpfs offers a place where device nodes
	// work, whatever options the temporary directory's file system has.
	if (unshare(CLONE_NEWNS) == -1 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
	    mount("none", dir.c_str(), "tmpfs", 0, nullptr) == -1) {
		return false;
	}
	std::string node = dir + "/tun";
	// mknod applies the umask: with 022 the mode would end up as 0644. The chmod sets it in full.
	// The bind then covers the host's node in this namespace alone.
	return mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 200)) == 0 &&
	       chmod(node.c_str(), 0666) == 0 &&
	       mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) == 0;
}

// The jailed side: in its own user and network namespace, connects to the
// gateway address, which pasta maps to the host's loopback.
int jailClient(int go_fd, int ready_fd, uid_t uid, gid_t gid, int port, const std::string& want) {
	// Creating the user namespace in the same call gives the right to create the network one
	// without privileges. Being dumpable keeps the /proc/self files, written below, in the hands
	// of the process's own user.
	if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == -1 || prctl(PR_SET_DUMPABLE, 1) == -1) {
		return 20;
	}
	// One id is mapped: 0 inside stands for uid outside, with a range of length 1.
	std::string um = "0 " + std::to_string(uid) + " 1";
	std::string gm = "0 " + std::to_string(gid) + " 1";
	// The order matters: an unprivileged process may write gid_map only after setgroups has been
	// denied.
	if (!util::writeBufToFile("/proc/self/setgroups", "deny", 4, O_WRONLY) ||
	    !util::writeBufToFile("/proc/self/uid_map", um.data(), um.size(), O_WRONLY) ||
	    !util::writeBufToFile("/proc/self/gid_map", gm.data(), gm.size(), O_WRONLY)) {
		return 21;
	}
	char c = 'R';
	// Tells the runner that the namespaces exist, then blocks until it has started pasta. If the
	// runner dies, the read sees end of file and the client ends with 22.
	if (write(ready_fd, &c, 1) != 1 || read(go_fd, &c, 1) != 1) {
		return 22;
	}
	// pasta configures the interface after it started: retry for a while.
	for (int i = 0; i < 100; i++) {
		// A new socket for each try, as one whose connect has failed is not reliably usable again.
		Fd s(socket(AF_INET, SOCK_STREAM, 0));
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		inet_pton(AF_INET, "10.255.255.1", &a.sin_addr);
		if (connect(s.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0) {
			char buf[64] = {};
			ssize_t n = util::readFromFd(s.get(), buf, sizeof(buf) - 1);
			// 23 means that the connection worked but the text was wrong or missing; 24 below
			// means that no try got through in about ten seconds.
			return n > 0 && want == buf ? 0 : 23;
		}
		usleep(100 * 1000);
	}
	return 24;
}

TEST_F(NetTest, RealPastaGivesTheJailTheHostLoopback) {
	if (access("/usr/bin/pasta", X_OK) != 0 || access("/dev/net/tun", F_OK) != 0) {
		GTEST_SKIP() << "pasta or /dev/net/tun is missing";
	}
	FixtureUser user;
	ASSERT_TRUE(user.ok());

	// The host side: a server on 127.0.0.1 answering once.
	Fd srv(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(srv.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
	ASSERT_EQ(listen(srv.get(), 4), 0);
	socklen_t alen = sizeof(a);
	getsockname(srv.get(), reinterpret_cast<struct sockaddr*>(&a), &alen);
	const int port = ntohs(a.sin_port);
	// The pid makes the text particular to this run, so an answer from some other server would be
	// noticed.
	const std::string greeting = "hello-from-host-" + std::to_string(getpid());
	std::thread server([&] {
		struct pollfd pfd = {srv.get(), POLLIN, 0};
		// The wait ends after 20 seconds, so the join below returns even if the jail does not
		// connect.
		if (poll(&pfd, 1, 20000) == 1) {
			Fd c(accept(srv.get(), nullptr, nullptr));
			util::writeToFd(c.get(), greeting.data(), greeting.size());
		}
	});

	// Makes the launcher fall back to the installed program, should the variable be set in the
	// test's environment.
	unsetenv("TORVIK_PASTA_PATH");
	tvk_.cfg.mutable_user_net()->set_backend(UserNet::PASTA);
	tvk_.cfg.mutable_user_net()->mutable_pasta();
	const std::string tundir = dir_.file("tun");
	ASSERT_EQ(mkdir(tundir.c_str(), 0755), 0);

	// The launcher's side runs as the fixture user, like an unprivileged
	// launcher: its pasta may then join the jail's namespaces.
	pid_t runner = fork();
	if (runner == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// Has to come before the ids are dropped, as mounting and creating device nodes need root.
		if (!openTunForAll(tundir)) {
			_exit(10);
		}
		// Groups go first and the user id last: without root the group calls would be refused.
		// Changing ids clears the dumpable flag, so it is set again afterwards.
		if (setgroups(0, nullptr) == -1 || setresgid(user.gid(), user.gid(), user.gid()) == -1 ||
		    setresuid(user.uid(), user.uid(), user.uid()) == -1 ||
		    prctl(PR_SET_DUMPABLE, 1) == -1) {
			_exit(11);
		}
		// ready carries the jail's report that its namespaces exist, go the permission to connect.
		int go[2], ready[2];
		if (pipe(go) == -1 || pipe(ready) == -1) {
			_exit(12);
		}
		pid_t jail = fork();
		if (jail == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			close(go[1]);
			close(ready[0]);
			_exit(jailClient(go[0], ready[1], user.uid(), user.gid(), port, greeting));
		}
		// Each side closes the ends it does not use. Otherwise the read below would not see end of
		// file when the jail dies.
		close(go[0]);
		close(ready[1]);
		char c;
		if (read(ready[0], &c, 1) != 1) {
			int st;
			waitpid(jail, &st, 0);
			// The jail ended before reporting. Its code, 20 or 21, is passed on so that the test
			// shows the step that failed.
			_exit(testutil::exitCode(st));
		}
		pids_t p = {};
		p.pid_syscall_fd = -1;
		p.pasta_pid = -1;
		// This is the runner's copy of tvk_; the record does not appear in the test process.
		tvk_.pids[jail] = p;
		if (!net::initParent(&tvk_, jail, -1)) {
			_exit(14);
		}
		if (write(go[1], "G", 1) != 1) {
			_exit(15);
		}
		int status;
		waitpid(jail, &status, 0);
		pid_t pasta_pid = tvk_.pids[jail].pasta_pid;
		if (pasta_pid > 0) {
			// The real pasta may still be running when the client has ended, so it is stopped
			// before the wait, which could otherwise block.
			kill(pasta_pid, SIGKILL);
			waitpid(pasta_pid, nullptr, 0);
		}
		// The client's code becomes the runner's, and 0 means that the greeting arrived through
		// pasta.
		_exit(testutil::exitCode(status));
	}
	int status;
	ASSERT_EQ(waitpid(runner, &status, 0), runner);
	server.join();
	EXPECT_EQ(testutil::exitCode(status), 0) << log();
	EXPECT_THAT(log(), HasSubstr("Spawned pasta for pid="));
}

// End-to-end: the launcher itself, on real programs.
namespace e2e {

// The host's root is bound writable as the jail's root, so the host's programs can be run there
// and files written by a jailed program show up on the host.
constexpr char kJail[] =
    "mount { src: \"/\" dst: \"/\" is_bind: true rw: true is_dir: true }\n"
    "disable_rl: true\n";

using testutil::Child;
using testutil::exitCode;
using testutil::freePort;
using testutil::waitFor;

// A connection from src to 127.0.0.1:port, or -1 when none is accepted yet.
int tryConnect(const char* src, int port) {
	// Failure is an expected answer while the launcher is still starting, so it is returned and
	// not reported as a test error.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in s = {};
	s.sin_family = AF_INET;
	inet_pton(AF_INET, src, &s.sin_addr);
	struct sockaddr_in d = {};
	d.sin_family = AF_INET;
	d.sin_port = htons(port);
	inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
	if (bind(fd, reinterpret_cast<struct sockaddr*>(&s), sizeof(s)) == -1 ||
	    connect(fd, reinterpret_cast<struct sockaddr*>(&d), sizeof(d)) == -1) {
		close(fd);
		return -1;
	}
	return fd;
}

// Reads until want bytes, end of file or timeout_ms without data.
std::string readSome(int fd, size_t want, int timeout_ms = 5000) {
	std::string got;
	while (got.size() < want) {
		struct pollfd p = {fd, POLLIN, 0};
		// The timeout covers each wait for data, not the whole call, so a slow but steady sender
		// can take longer.
		if (poll(&p, 1, timeout_ms) != 1) {
			break;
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

// Base of the cases that run the launcher. The configuration file is written before the process
// starts; a case that needs more settings overwrites it first and then builds the command line
// with cmd().
class Launcher : public ::testing::Test {
       protected:
	void SetUp() override { testutil::writeFile(jail_, kJail); }
	std::vector<std::string> cmd(const std::vector<std::string>& options,
	    const std::vector<std::string>& prog) const {
		std::vector<std::string> argv = {TORVIK_BIN, "-C", jail_};
		argv.insert(argv.end(), options.begin(), options.end());
		// Ends the launcher's own options, so that those of the jailed program, such as -c, are
		// not taken for its own.
		argv.push_back("--");
		argv.insert(argv.end(), prog.begin(), prog.end());
		return argv;
	}

	testutil::TempDir dir_;
	// Initialised from dir_ and therefore declared after it.
	const std::string jail_ = dir_.file("jail.cfg");
};

class Listen : public Launcher {
       protected:
	// The launcher serving a jailed cat on port_, once it accepts.
	std::unique_ptr<Child> serveCat(const std::vector<std::string>& limits) {
		std::vector<std::string> opts = {"-M", "l", "--bindhost", "127.0.0.1", "-p",
		    std::to_string(port_)};
		opts.insert(opts.end(), limits.begin(), limits.end());
		auto torvik = std::make_unique<Child>(cmd(opts, {"/bin/cat"}));
		// Also stops waiting when the launcher has died. The caller checks running() to tell the
		// two outcomes apart.
		waitFor([&] {
			int fd = tryConnect("127.0.0.1", port_);
			if (fd >= 0) {
				// The probe itself is one connection: let its jail go.
				close(fd);
				return true;
			}
			return !torvik->running();
		});
		// Until the probe's jail is reaped it counts against the limits.
		waitFor([&] {
			// A jail can end in several ways, each with its own log text. With a limit of 1, going
			// on too early would have the test's first connection refused.
			return torvik->err().find("exited with status") != std::string::npos ||
			       torvik->err().find("killed by signal") != std::string::npos ||
			       torvik->err().find("terminated with signal") != std::string::npos;
		}, 3000);
		return torvik;
	}
	// Whether a connection from src gets its bytes echoed by a jailed cat.
	static bool echoes(int fd) {
		const std::string msg = "ping " + std::to_string(fd) + "\n";
		// The reply has to equal the message. For descriptor 7 it is "ping 7\n", seven bytes. The
		// newline plays no part in the comparison beyond being echoed too.
		return util::writeToFd(fd, msg.data(), msg.size()) && readSome(fd, msg.size()) == msg;
	}
	// Whether the launcher closed the connection without serving it: end of
	// file (or a reset, for the byte sent after the close), not a timeout.
	static bool refused(int fd) {
		// A connection that is served would get this byte back from cat, so the read would return
		// 1 and the answer would be false.
		util::writeToFd(fd, "x", 1);
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 5000) != 1) {
			return false;
		}
		char c;
		ssize_t n = read(fd, &c, 1);
		return n == 0 || (n == -1 && errno == ECONNRESET);
	}
	void stop(Child* torvik) {
		kill(torvik->pid(), SIGINT);
		// SIGINT is the regular way to end the listening launcher, and it must exit with 0.
		EXPECT_EQ(exitCode(torvik->wait()), 0) << torvik->err();
	}

	const uint16_t port_ = freePort();
};

TEST_F(Listen, ConnectionsPerAddressLimit) {
	auto torvik = serveCat({"--max_conns_per_ip", "1"});
	ASSERT_TRUE(torvik->running()) << torvik->err();
	Fd first(tryConnect("127.0.0.1", port_));
	ASSERT_GE(first.get(), 0);
	// The echo proves that the jail is running and counted before the next connection is made.
	ASSERT_TRUE(echoes(first.get())) << torvik->err();

	Fd second(tryConnect("127.0.0.1", port_));
	ASSERT_GE(second.get(), 0);
	EXPECT_TRUE(refused(second.get()));
	Fd other(tryConnect("127.0.0.2", port_));
	ASSERT_GE(other.get(), 0);
	EXPECT_TRUE(echoes(other.get())) << torvik->err();
	// The first connection must have outlived both the refusal and the second jail.
	EXPECT_TRUE(echoes(first.get()));

	// Stopped before the log is checked, so that its lines are complete.
	stop(torvik.get());
	EXPECT_THAT(torvik->err(), HasSubstr("Rejecting connection from '[::ffff:127.0.0.1]:"));
	EXPECT_THAT(torvik->err(), HasSubstr("', max_conns_per_ip limit reached: 1"));
	EXPECT_THAT(torvik->err(), HasSubstr("Listening on [::ffff:127.0.0.1]:" + std::to_string(port_)));
	EXPECT_THAT(torvik->err(), HasSubstr("New connection from: [::ffff:127.0.0.2]:"));
}

TEST_F(Listen, GlobalConnectionLimit) {
	auto torvik = serveCat({"--max_conns", "1"});
	ASSERT_TRUE(torvik->running()) << torvik->err();
	Fd first(tryConnect("127.0.0.2", port_));
	ASSERT_GE(first.get(), 0);
	ASSERT_TRUE(echoes(first.get())) << torvik->err();
	// Comes from another address, so the refusal cannot be due to a limit per address.
	Fd second(tryConnect("127.0.0.3", port_));
	ASSERT_GE(second.get(), 0);
	EXPECT_TRUE(refused(second.get()));
	stop(torvik.get());
	EXPECT_THAT(torvik->err(), HasSubstr("Rejecting connection, max_conns limit reached: 1"));
}

TEST_F(Launcher, PortOutOfRangeIsFatal) {
	Child torvik(cmd({"-M", "l", "-p", "65536"}, {"/bin/true"}));
	EXPECT_EQ(exitCode(torvik.wait()), 255);
	EXPECT_THAT(torvik.err(), HasSubstr("TCP port 65536 out of bounds (0 <= port <= 65535), "
					    "specify one with --port <port>"));
}

TEST_F(Launcher, JailLoopbackIsUp) {
	struct {
		std::vector<std::string> opts;
		const char* want;
	} cases[] = {{{}, "<LOOPBACK,UP,LOWER_UP>"}, {{"--iface_no_lo"}, "<LOOPBACK>"}};
	for (const auto& c : cases) {
		std::vector<std::string> opts = {"-M", "o"};
		opts.insert(opts.end(), c.opts.begin(), c.opts.end());
		Child torvik(cmd(opts, {"/bin/ip", "-o", "link", "show"}));
		EXPECT_EQ(exitCode(torvik.wait()), 0) << torvik.err();
		// A network namespace of its own: the loopback alone.
		std::vector<std::string> lines = util::strSplit(torvik.out(), '\n');
		// Drops the empty piece left by the final newline, so that the count is that of the
		// interfaces.
		lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
		ASSERT_EQ(lines.size(), 1u) << torvik.out();
		// LOWER_UP and UP appear once the interface is up; with --iface_no_lo, LOOPBACK is the
		// only flag left.
		EXPECT_THAT(lines[0], HasSubstr(std::string("lo: ") + c.want));
	}
}

TEST_F(Launcher, NetlinkFeaturesAreRefused) {
	struct {
		std::vector<std::string> opts;
		std::string config;
		const char* message;
	} cases[] = {
	    {{"--iface_own", "lo"}, "", "Features requiring Netlink (iface_own, macvlan) are requested"},
	    {{"-I", "eth0"}, "", "Features requiring Netlink (iface_own, macvlan) are requested"},
	    {{}, "traffic_rule { }\n", "Traffic rules requested but torvik was built without libnl3"},
	};
	for (const auto& c : cases) {
		// The file is written anew from the common part for each case, so settings do not pile up.
		testutil::writeFile(jail_, std::string(kJail) + c.config);
		std::vector<std::string> opts = {"-M", "o"};
		opts.insert(opts.end(), c.opts.begin(), c.opts.end());
		// The jail's root is the host's, so touch would create this file where the test can see
		// it. Its absence shows that the program was not run.
		const std::string marker = dir_.file("ran");
		Child torvik(cmd(opts, {"/usr/bin/touch", marker}));
		EXPECT_EQ(exitCode(torvik.wait()), 255) << torvik.err();
		EXPECT_THAT(torvik.err(), HasSubstr(c.message));
		EXPECT_EQ(access(marker.c_str(), F_OK), -1);
	}
}

TEST_F(Launcher, PastaCommandLineAndItsExitKillsTheJail) {
	testutil::writeFile(jail_, std::string(kJail) + "user_net { backend: PASTA pasta { nat: false } }\n");
	const std::string args = dir_.file("args");
	Child torvik(cmd({"-M", "o"}, {"/bin/sleep", "30"}), -1,
	    {std::string("TORVIK_PASTA_PATH=") + FAKE_PASTA, "FAKE_PASTA_OUT=" + args});
	// The fake ends at once, and with it the jail.
	EXPECT_EQ(exitCode(torvik.wait()), 137) << torvik.err();
	std::vector<std::string> lines = util::strSplit(testutil::readFile(args), '\n');
	// Twelve fixed arguments and the pid make 13 lines; the descriptor records come after them.
	ASSERT_GE(lines.size(), 13u) << torvik.err();
	std::vector<std::string> argv(lines.begin(), lines.begin() + 12);
	EXPECT_THAT(argv, ::testing::ElementsAre("pasta", "-f", "-q", "-t", "none", "-u", "none", "-T",
			      "none", "-U", "none", "--splice-only"));
	const std::string jailed = lines[12];
	// The pid given to pasta has to be the one the launcher logs for the jail.
	EXPECT_THAT(torvik.err(), HasSubstr("Spawned pasta for pid=" + jailed + ", pasta_pid="));
	EXPECT_THAT(torvik.err(), HasSubstr("exited unexpectedly with status 0. Killing the jail."));
}

TEST_F(Launcher, MissingPastaFailsTheLaunch) {
	testutil::writeFile(jail_, std::string(kJail) + "user_net { backend: PASTA pasta { } }\n");
	const std::string marker = dir_.file("ran");
	Child torvik(cmd({"-M", "o"}, {"/usr/bin/touch", marker}), -1,
	    {"TORVIK_PASTA_PATH=" + dir_.file("no-pasta")});
	EXPECT_EQ(exitCode(torvik.wait()), 255) << torvik.err();
	EXPECT_THAT(torvik.err(), HasSubstr("Pasta execution failed, error: No such file or directory"));
	// The failed start of pasta has to stop the launch as a whole: the jailed program must not run
	// without its network.
	EXPECT_THAT(torvik.err(), HasSubstr("Couldn't initialize net namespace for pid="));
	EXPECT_EQ(access(marker.c_str(), F_OK), -1);
}

TEST_F(Launcher, RealPastaForAnUnprivilegedLauncher) {
	if (access("/usr/bin/pasta", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0 ||
	    access("/dev/net/tun", F_OK) != 0) {
		GTEST_SKIP() << "pasta, curl or /dev/net/tun is missing";
	}
	FixtureUser user;
	ASSERT_TRUE(user.ok());
	testutil::writeFile(jail_, std::string(kJail) + "user_net { backend: PASTA pasta { } }\n");
	// The launcher runs as the fixture user, who has to pass through the directory and read the
	// configuration.
	ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
	ASSERT_EQ(chmod(jail_.c_str(), 0644), 0);

	// An HTTP server on the host's loopback, answering once.
	Fd srv(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(srv.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
	ASSERT_EQ(listen(srv.get(), 4), 0);
	socklen_t alen = sizeof(a);
	getsockname(srv.get(), reinterpret_cast<struct sockaddr*>(&a), &alen);
	const std::string port = std::to_string(ntohs(a.sin_port));
	const std::string body = "served-on-host-loopback-" + std::to_string(getpid());
	std::thread server([&] {
		struct pollfd pfd = {srv.get(), POLLIN, 0};
		if (poll(&pfd, 1, 20000) == 1) {
			Fd c(accept(srv.get(), nullptr, nullptr));
			char req[1024];
			// The request is read first: closing a socket with unread data can reset the
			// connection and cost the client the answer.
			read(c.get(), req, sizeof(req));
			// Content-Length tells curl where the body ends, so that it can print exactly those
			// bytes.
			std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " +
					   std::to_string(body.size()) + "\r\n\r\n" + body;
			util::writeToFd(c.get(), resp.data(), resp.size());
		}
	});

	// The jail's client retries until pasta has configured its interface.
	const std::string script = "for i in $(seq 100); do /usr/bin/curl -s --max-time 2 "
				   "http://10.255.255.1:" +
				   port + "/ && exit 0; sleep 0.1; done; exit 1";
	std::vector<std::string> argv = cmd({"-M", "o"}, {"/bin/sh", "-c", script});
	const std::string out = dir_.file("out"), err = dir_.file("err");
	const std::string tundir = dir_.file("tun");
	ASSERT_EQ(mkdir(tundir.c_str(), 0755), 0);
	pid_t pid = fork();
	if (pid == 0) {
		// The files are opened while still root, as the fixture user could not create them in this
		// directory. The open descriptors remain usable after the ids change.
		int o = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
		int e = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
		if (o < 0 || e < 0 || dup2(o, 1) == -1 || dup2(e, 2) == -1 || !openTunForAll(tundir) ||
		    setgroups(0, nullptr) == -1 || setresgid(user.gid(), user.gid(), user.gid()) == -1 ||
		    setresuid(user.uid(), user.uid(), user.uid()) == -1) {
			_exit(120);
		}
		// The pointers refer to the strings in argv, which stay in place until execv replaces the
		// process. The list has to end with a null pointer.
		std::vector<char*> args;
		for (auto& s : argv) {
			args.push_back(s.data());
		}
		args.push_back(nullptr);
		unsetenv("TORVIK_PASTA_PATH");
		execv(args[0], args.data());
		// Reached only if execv failed. 121 differs from the 120 of a failed preparation.
		_exit(121);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	server.join();
	EXPECT_EQ(exitCode(status), 0) << testutil::readFile(err);
	// curl -s prints nothing but the body, and failed tries print nothing to standard output, so
	// the text has to match exactly.
	EXPECT_EQ(testutil::readFile(out), body);
	EXPECT_THAT(testutil::readFile(err), HasSubstr("Spawned pasta for pid="));
}

}  // namespace e2e

}  // namespace
