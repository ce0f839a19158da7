// Network namespace side of a jail.
//
// In the launcher: the listening socket of LISTEN mode, accepting
// connections, the global and per-address connection limits, and the
// parent's half of every launch: either the outside pasta program (forked
// here, given the jailed pid, reporting a failed execution back over a
// close-on-exec pipe) or the parent's half of the user-mode network engine.
//
// In the child, before it waits for the parent: the engine's half that makes
// the TUN device. Later, as a containment step inside the new network
// namespace: bringing the loopback up and configuring the "vs" interface.
//
// Own interfaces, macvlan and traffic rules need netlink, which this
// launcher does not use: they are refused.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "logs.h"
#include "util.h"

// The two halves of the user-mode network engine. Weak, so that the
// launcher links and refuses that back end when the engine is not built in.
extern "C" bool nstun_init_child(int sock, tvk_t* tvk) __attribute__((weak));
extern "C" bool nstun_init_parent(int sock, tvk_t* tvk) __attribute__((weak));

#ifndef MFD_EXEC
// Fallback for headers without the flag. A kernel that does not know it refuses the call, which
// getPastaFd answers with a second try.
#define MFD_EXEC 0x0010U
#endif

// A copy of pasta can be linked in between these two symbols; this build
// links none, so the program is always found by its path.
__asm__(".pushsection .rodata\n"
	".globl pasta_start\n"
	"pasta_start:\n"
	".globl pasta_end\n"
	"pasta_end:\n"
	".popsection\n");
// Only the addresses of these two labels matter: their distance is the length of the linked-in
// program. Nothing may be read through pasta_start when that length is 0.
extern "C" const uint8_t pasta_start[];
extern "C" const uint8_t pasta_end[];

namespace net {

namespace {

using util::Fd;

// Reads the interface's flags, adds the two "up" bits and writes them back, in the network
// namespace the caller is in. An interface that is already up and running is left untouched. The
// socket serves only as a handle for the ioctls.
bool ifaceUp(const char* name) {
	Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_IP));
	if (sock.get() == -1) {
		PLOG_E("socket(AF_INET, SOCK_STREAM, IPPROTO_IP)");
		return false;
	}
	struct ifreq ifr = {};
	snprintf(ifr.ifr_name, IF_NAMESIZE, "%s", name);
	if (ioctl(sock.get(), SIOCGIFFLAGS, &ifr) == -1) {
		PLOG_E("ioctl(iface='%s', SIOCGIFFLAGS, IFF_UP)", name);
		return false;
	}
	// Both bits must be set to skip the write: with IFF_UP as 0x1 and IFF_RUNNING as 0x40, flags
	// of 0x1 give 0x1, not 0x41, so the code goes on.
	if ((ifr.ifr_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING)) {
		return true;
	}
	// SIOCSIFFLAGS replaces the flags instead of adding to them, so the bits just read have to be
	// kept in.
	ifr.ifr_flags |= (IFF_UP | IFF_RUNNING);
	if (ioctl(sock.get(), SIOCSIFFLAGS, &ifr) == -1) {
		PLOG_E("ioctl(iface='%s', SIOCSIFFLAGS, IFF_UP|IFF_RUNNING)", name);
		return false;
	}
	return true;
}

const char kIfaceVs[] = "vs";

// Sets an IPv4 address or netmask of the interface, by ioctl request.
bool setIfaceAddr(int sock, unsigned long req, const struct in_addr& addr, const char* what,
    const char* text) {
	struct ifreq ifr = {};
	snprintf(ifr.ifr_name, IF_NAMESIZE, "%s", kIfaceVs);
	// The address and the netmask share one union in ifreq, which is why a single helper can fill
	// ifr_addr for either request.
	struct sockaddr_in* sa = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
	sa->sin_family = AF_INET;
	sa->sin_addr = addr;
	if (ioctl(sock, req, &ifr) == -1) {
		PLOG_E("ioctl(iface='%s', %s, '%s')", kIfaceVs, what, text);
		return false;
	}
	return true;
}

// Applies address, netmask, link state and default route in that order, stopping at the first
// failure without undoing earlier steps. The order matters: the kernel wants an address before it
// takes a netmask, and refuses a route through a gateway it cannot yet reach on an interface that
// is up.
bool ifaceConfig(const tvk_t* tvk) {
	Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_IP));
	if (sock.get() == -1) {
		PLOG_E("socket(AF_INET, SOCK_STREAM, IPPROTO_IP)");
		return false;
	}

	const std::string& ip = tvk->cfg.macvlan_vs_ip();
	struct in_addr addr;
	if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
		PLOG_E("Cannot convert '%s' into an IPv4 address", ip.c_str());
		return false;
	}
	if (addr.s_addr == INADDR_ANY) {
		LOG_D("IPv4 address for interface '%s' not set", kIfaceVs);
		return true;
	}
	if (!setIfaceAddr(sock.get(), SIOCSIFADDR, addr, "SIOCSIFADDR", ip.c_str())) {
		return false;
	}

	const std::string& nm = tvk->cfg.macvlan_vs_nm();
	struct in_addr mask;
	if (inet_pton(AF_INET, nm.c_str(), &mask) != 1) {
		PLOG_E("Cannot convert '%s' into a IPv4 netmask", nm.c_str());
		return false;
	}
	// Has to follow the address, because SIOCSIFADDR gives the interface a default mask of its own
	// that would replace an earlier one.
	if (!setIfaceAddr(sock.get(), SIOCSIFNETMASK, mask, "SIOCSIFNETMASK", nm.c_str())) {
		return false;
	}
	if (!ifaceUp(kIfaceVs)) {
		return false;
	}

	const std::string& gw = tvk->cfg.macvlan_vs_gw();
	struct in_addr gwaddr;
	if (inet_pton(AF_INET, gw.c_str(), &gwaddr) != 1) {
		PLOG_E("Cannot convert '%s' into a IPv4 GW address", gw.c_str());
		return false;
	}
	if (gwaddr.s_addr == INADDR_ANY) {
		LOG_D("Gateway address for '%s' is not set", kIfaceVs);
		return true;
	}
	struct rtentry rt = {};
	struct sockaddr_in* sdest = reinterpret_cast<struct sockaddr_in*>(&rt.rt_dst);
	struct sockaddr_in* smask = reinterpret_cast<struct sockaddr_in*>(&rt.rt_genmask);
	struct sockaddr_in* sgate = reinterpret_cast<struct sockaddr_in*>(&rt.rt_gateway);
	sdest->sin_family = AF_INET;
	sdest->sin_addr.s_addr = INADDR_ANY;
	smask->sin_family = AF_INET;
	smask->sin_addr.s_addr = INADDR_ANY;
	sgate->sin_family = AF_INET;
	sgate->sin_addr = gwaddr;
	rt.rt_flags = RTF_UP | RTF_GATEWAY;
	// rt_dev is a non-const char pointer, so it gets a writable copy of the name, which must live
	// until the ioctl.
	char dev[IF_NAMESIZE];
	snprintf(dev, sizeof(dev), "%s", kIfaceVs);
	rt.rt_dev = dev;
	if (ioctl(sock.get(), SIOCADDRT, &rt) == -1) {
		PLOG_E("ioctl(SIOCADDRT, '%s')", gw.c_str());
		return false;
	}
	return true;
}

// The pasta command line for the jailed pid; false when it cannot be built.
bool pastaArgs(const tvk_t* tvk, pid_t pid, std::vector<std::string>* args) {
	// Example: with nat off, tcp_map_in "8080" and pid 1234 the result is pasta -f -q -t 8080
	// --splice-only 1234. The address, DHCP and protocol settings are looked at only with nat on,
	// the port maps in both cases.
	const auto& un = tvk->cfg.user_net();
	const auto& p = un.pasta();
	auto add = [args](std::initializer_list<std::string> a) { args->insert(args->end(), a); };
	auto addIf = [&add](bool cond, const char* opt, const std::string& val) {
		if (cond) {
			add({opt, val});
		}
	};

	// The first entry becomes argv[0]. With -f pasta stays in the foreground, so the pid that
	// spawnPasta gets from fork() remains the pid of the running program.
	add({"pasta", "-f", "-q"});
	if (p.nat()) {
		if (!p.enable_ip4_dhcp()) {
			add({"--no-dhcp"});
		}
		if (!p.enable_ip6_dhcp()) {
			add({"--no-dhcpv6"});
		}
		if (!p.enable_ip6_ra()) {
			add({"--no-ra"});
		}
		// With both DHCP servers off nothing in the jail could obtain an address, so pasta is told
		// to configure the interface itself.
		if (!p.enable_ip4_dhcp() && !p.enable_ip6_dhcp()) {
			add({"--config-net"});
		}
		if (p.enable_dns()) {
			add({"--dhcp-dns"});
		}
		addIf(!p.dns_forward().empty(), "--dns-forward", p.dns_forward());
		// These features are on by default in pasta, so only a disabled one yields an option:
		// enable_udp false adds --no-udp, true adds nothing.
		const struct {
			bool on;
			const char* off_opt;
		} toggles[] = {
		    {p.enable_tcp(), "--no-tcp"},
		    {p.enable_udp(), "--no-udp"},
		    {p.enable_icmp(), "--no-icmp"},
		    {p.map_gw(), "--no-map-gw"},
		};
		for (const auto& t : toggles) {
			if (!t.on) {
				add({t.off_opt});
			}
		}
		// Netmask and gateway are passed only along with an address; without ip4 set, mask4 and
		// gw4 have no effect.
		if (!un.ip4().empty()) {
			add({"-a", un.ip4()});
			addIf(!p.mask4().empty(), "-n", p.mask4());
			addIf(!un.gw4().empty(), "-g", un.gw4());
		}
		if (!un.ip6().empty()) {
			add({"-a", un.ip6()});
			addIf(!un.gw6().empty(), "-g", un.gw6());
		}
		// Each option names the one family to keep: IPv4 off gives -6, IPv6 off gives -4. Both off
		// would ask for the two contradictory options at once, so that is refused first.
		if (!p.ip4_enabled()) {
			if (!p.ip6_enabled()) {
				LOG_E("Both IPv4 and IPv6 disabled for user networking");
				return false;
			}
			add({"-6"});
		}
		if (!p.ip6_enabled()) {
			add({"-4"});
		}
		addIf(!un.ns_iface().empty(), "-I", un.ns_iface());
	}
	addIf(!p.tcp_map_in().empty(), "-t", p.tcp_map_in());
	addIf(!p.udp_map_in().empty(), "-u", p.udp_map_in());
	addIf(!p.tcp_map_out().empty(), "-T", p.tcp_map_out());
	addIf(!p.udp_map_out().empty(), "-U", p.udp_map_out());
	if (!p.nat()) {
		add({"--splice-only"});
	}
	// The target pid is a positional argument and has to come after the options.
	add({std::to_string(pid)});
	return true;
}

// A sealed memory file holding the linked-in copy of pasta, or -1.
int getPastaFd() {
	// The labels are separate objects to the compiler, so the difference is taken on integers, not
	// on pointers. With nothing linked between them it is 0 and the caller falls back to the path.
	const size_t len = reinterpret_cast<uintptr_t>(pasta_end) -
			   reinterpret_cast<uintptr_t>(pasta_start);
	if (len <= 16) {
		LOG_D("'pasta' is not embedded in this file, len=%zu (<=16)", len);
		return -1;
	}
	Fd fd(memfd_create("torvik_pasta", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
	if (fd.get() == -1) {
		// Second try without MFD_EXEC, for kernels that reject the unknown flag.
		fd.reset(memfd_create("torvik_pasta", MFD_CLOEXEC | MFD_ALLOW_SEALING));
	}
	if (fd.get() == -1) {
		PLOG_W("Couldn't memfd_create() a file");
		return -1;
	}
	if (!util::writeToFd(fd.get(), pasta_start, len)) {
		return -1;
	}
	if (fchmod(fd.get(), 0555) == -1) {
		PLOG_W("fchmod(fd=%d, 0555)", fd.get());
	}
	// Sealing comes after the write and the mode change, since F_SEAL_WRITE would block the copy
	// itself. F_SEAL_SEAL then prevents any change to the set of seals. A failure here is only
	// logged and the descriptor is still used.
	if (fcntl(fd.get(), F_ADD_SEALS,
		F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE) ==
	    -1) {
		PLOG_W("fcntl(fd=%d F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | "
		       "F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)",
		    fd.get());
	}
	// Ownership passes to the caller.
	return fd.release();
}

// Runs in the forked process: becomes pasta, or reports why it could not.
void pastaProcess(tvk_t* tvk, pid_t pid, int errfd) {
	// Ties pasta's life to the launcher: the kernel kills it when its parent dies. The setting
	// survives the exec of an ordinary program.
	if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1) {
		PLOG_W("prctl(PR_SET_PDEATHSIG, SIGKILL) failed");
	}
	std::vector<std::string> args;
	if (!pastaArgs(tvk, pid, &args)) {
		_exit(1);
	}

	int devnull = TEMP_FAILURE_RETRY(open("/dev/null", O_RDWR));
	if (devnull == -1) {
		PLOG_E("Cannot open '/dev/null' - O_RDWR");
		_exit(1);
	}
	for (int fd = 0; fd <= 2; fd++) {
		if (TEMP_FAILURE_RETRY(dup2(devnull, fd)) == -1) {
			PLOG_E("Cannot dup2('/dev/null', fd=%d)", fd);
			_exit(1);
		}
	}
	// If one of 0 to 2 was closed at the start, open() may have returned that very number; closing
	// it would undo the redirection. With devnull 0, for example, it has to stay open.
	if (devnull > 2) {
		close(devnull);
	}

	int pasta_fd = getPastaFd();
	const char* env_path = getenv("TORVIK_PASTA_PATH");
	const char* path = env_path ? env_path : "pasta";
	util::makeRangeCOE(3, 4294967295U);

	// argv only points into the strings of args, so args must not change from here until the exec.
	std::vector<char*> argv;
	for (auto& a : args) {
		argv.push_back(a.data());
	}
	argv.push_back(nullptr);
	int err;
	if (pasta_fd != -1) {
		execveat(pasta_fd, "", argv.data(), environ, AT_EMPTY_PATH);
		// Reached only when the exec failed. errno is saved before logging, which may overwrite
		// it.
		err = errno;
		PLOG_W("execveat(pasta_fd=%d, AT_EMPTY_PATH)", pasta_fd);
	} else {
		execvpe(path, argv.data(), environ);
		err = errno;
		PLOG_W("execvpe('%s')", path);
	}
	util::writeToFd(errfd, &err, sizeof(err));
}

// Forks pasta and learns the outcome of its exec through the pipe. On success the close-on-exec
// write end disappears and the read ends with no data; on failure the errno arrives as one int.
bool spawnPasta(tvk_t* tvk, pid_t pid) {
	LOG_D("Spawning pasta for pid=%d", (int)pid);
	int sv[2];
	if (pipe2(sv, O_CLOEXEC) == -1) {
		PLOG_E("pipe2(sv, O_CLOEXEC)");
		return false;
	}
	Fd rd(sv[0]);
	Fd wr(sv[1]);
	pid_t pasta_pid = fork();
	if (pasta_pid == -1) {
		PLOG_E("fork()");
		return false;
	}
	if (pasta_pid == 0) {
		rd.reset();
		pastaProcess(tvk, pid, wr.get());
		// pastaProcess comes back only after a failed exec; the child must not run on into the
		// launcher's code.
		_exit(1);
	}
	// The parent's own copy of the write end must go first, or the read below would never see the
	// end of the pipe.
	wr.reset();

	// The one-second timer interrupts this read: it repeats on EINTR, else a
	// failed start would pass for a successful one.
	int err = 0;
	ssize_t len = util::readFromFd(rd.get(), &err, sizeof(err));
	if (len > 0) {
		LOG_E("Pasta execution failed, error: %s", strerror(err));
		// Collects the failed child so that it does not stay a zombie; a signal during the wait
		// just repeats it.
		while (waitpid(pasta_pid, nullptr, 0) == -1 && errno == EINTR) {
		}
		return false;
	}
	// The pid is stored only if the jail already has its entry in pids, so the caller has to add
	// that entry before the launch reaches this point.
	auto it = tvk->pids.find(pid);
	if (it != tvk->pids.end()) {
		it->second.pasta_pid = pasta_pid;
	}
	LOG_I("Spawned pasta for pid=%d, pasta_pid=%d", (int)pid, (int)pasta_pid);
	return true;
}

}  // namespace

int getRecvSocket(const tvk_t* tvk) {
	if (tvk->cfg.port() > 65535) {
		LOG_F("TCP port %u out of bounds (0 <= port <= 65535), specify one with --port "
		      "<port>",
		    tvk->cfg.port());
	}

	char bindhost[128];
	snprintf(bindhost, sizeof(bindhost), "%s", tvk->cfg.bindhost().c_str());
	struct in_addr addr4;
	if (inet_pton(AF_INET, bindhost, &addr4) == 1) {
		// An IPv4 text is at most 15 characters: the mapped form fits.
		std::string mapped = std::string("::ffff:") + bindhost;
		LOG_D("Converting bind IPv4:'%s' to IPv6:'%s'", bindhost, mapped.c_str());
		snprintf(bindhost, sizeof(bindhost), "%s", mapped.c_str());
	}

	struct in6_addr addr6;
	if (inet_pton(AF_INET6, bindhost, &addr6) != 1) {
		PLOG_E("Couldn't convert '%s' (orig:'%s') into AF_INET6 address", bindhost,
		    tvk->cfg.bindhost().c_str());
		return -1;
	}

	Fd sock(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (sock.get() == -1) {
		PLOG_E("socket(AF_INET6)");
		return -1;
	}
	int flags = fcntl(sock.get(), F_GETFL, 0);
	if (flags == -1 || fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
		PLOG_E("fcntl(%d, F_SETFL, O_NONBLOCK)", sock.get());
		return -1;
	}
	int on = 1;
	// Lets a restarted launcher bind again while old connections on the port are still in
	// TIME_WAIT.
	if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
		PLOG_E("setsockopt(%d, SO_REUSEADDR)", sock.get());
		return -1;
	}
	// IPv4 peers reach the socket in mapped form whatever net.ipv6.bindv6only says.
	int off = 0;
	if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == -1) {
		PLOG_E("setsockopt(%d, IPV6_V6ONLY)", sock.get());
		return -1;
	}
	struct sockaddr_in6 addr = {};
	addr.sin6_family = AF_INET6;
	addr.sin6_addr = addr6;
	addr.sin6_port = htons(tvk->cfg.port());
	addr.sin6_flowinfo = 0;
	addr.sin6_scope_id = 0;
	if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == -1) {
		PLOG_E("bind(host:[%s] (orig:'%s'), port:%u)", bindhost, tvk->cfg.bindhost().c_str(),
		    tvk->cfg.port());
		return -1;
	}
	if (listen(sock.get(), 128) == -1) {
		PLOG_E("listen(%d)", 128);
		return -1;
	}
	// Asks the socket itself for its address, so with port 0 the log shows the port the kernel
	// picked.
	LOG_I("Listening on %s", connToText(sock.get(), /* remote= */ false, nullptr).c_str());
	return sock.release();
}

int acceptConn(int listen_fd) {
	// On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so both
	// flags are asked for here.
	int connfd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (connfd == -1) {
		// An interrupted wait is normal and not logged, but still gives -1, so the caller must be
		// ready to call again.
		if (errno != EINTR) {
			PLOG_E("accept(%d)", listen_fd);
		}
		return -1;
	}
	LOG_I("New connection from: %s on: %s", connToText(connfd, /* remote= */ true, nullptr).c_str(),
	    connToText(connfd, /* remote= */ false, nullptr).c_str());
	return connfd;
}

// Compares against the jails in pids, so it has to run before the new one is entered there. A
// limit of 0 means none: with max_conns 10, ten entries make the next connection fail.
bool limitConns(tvk_t* tvk, int netfd) {
	const uint32_t max_conns = tvk->cfg.max_conns();
	if (max_conns != 0 && tvk->pids.size() >= max_conns) {
		LOG_W("Rejecting connection, max_conns limit reached: %u", max_conns);
		return false;
	}
	const uint32_t per_ip = tvk->cfg.max_conns_per_ip();
	if (per_ip == 0) {
		return true;
	}

	struct sockaddr_in6 addr = {};
	std::string peer = connToText(netfd, /* remote= */ true, &addr);
	uint32_t cnt = 0;
	for (const auto& [pid, p] : tvk->pids) {
		// Only the address is compared, as the port differs between connections of one peer. IPv4
		// peers match too, since both sides hold the mapped form.
		if (memcmp(&p.remote_addr.sin6_addr, &addr.sin6_addr, sizeof(addr.sin6_addr)) == 0) {
			cnt++;
		}
	}
	if (cnt >= per_ip) {
		LOG_W("Rejecting connection from '%s', max_conns_per_ip limit reached: %u",
		    peer.c_str(), per_ip);
		return false;
	}
	return true;
}

std::string connToText(int fd, bool remote, struct sockaddr_in6* addr_or_null) {
	int type;
	socklen_t tlen = sizeof(type);
	// The type itself is not used: the call fails on a descriptor that is no socket, which marks a
	// run without a connection.
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == -1) {
		return "[STANDALONE MODE]";
	}

	struct sockaddr_in6 addr = {};
	socklen_t alen = sizeof(addr);
	int ret = remote ? getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &alen)
			 : getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &alen);
	if (ret == -1) {
		if (remote) {
			PLOG_W("getpeername(%d)", fd);
		} else {
			PLOG_W("getsockname(%d)", fd);
		}
		return "[unknown]";
	}
	if (addr_or_null) {
		memcpy(addr_or_null, &addr, sizeof(addr));
	}

	char text[128];
	if (inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof(text)) == nullptr) {
		PLOG_W("inet_ntop()");
		snprintf(text, sizeof(text), "[unknown](%s)", strerror(errno));
	}
	return "[" + std::string(text) + "]:" + std::to_string(ntohs(addr.sin6_port));
}

// The pid is needed only for pasta, sock only for the engine. False means that the launch cannot
// go on.
bool initParent(tvk_t* tvk, pid_t pid, int sock) {
	if (tvk->cfg.has_user_net()) {
		const auto& un = tvk->cfg.user_net();
		if (!tvk->cfg.clone_newnet()) {
			LOG_E("Support for User-Mode Networking requested but CLONE_NEWNET is not "
			      "enabled");
			return false;
		}
		if (un.backend() == torvik::TorvikConfig::UserNet::PASTA) {
			if (un.has_pasta() && !spawnPasta(tvk, pid)) {
				return false;
			}
		} else if (un.backend() == torvik::TorvikConfig::UserNet::NSTUN) {
			// A weak function that was not linked in has a null address, so the pointer is tested
			// before the call.
			if (!nstun_init_parent || !nstun_init_parent(sock, tvk)) {
				LOG_E("nstun_init_parent() failed");
				return false;
			}
		}
	}
	if (tvk->cfg.clone_newnet() &&
	    (tvk->cfg.iface_own_size() > 0 || !tvk->cfg.macvlan_iface().empty())) {
		LOG_E("Features requiring Netlink (iface_own, macvlan) are requested but torvik was "
		      "built without libnl3 support");
		return false;
	}
	return true;
}

bool initChildPreSync(tvk_t* tvk, int sock) {
	if (tvk->cfg.has_user_net() &&
	    tvk->cfg.user_net().backend() == torvik::TorvikConfig::UserNet::NSTUN) {
		if (!nstun_init_child || !nstun_init_child(sock, tvk)) {
			LOG_E("nstun_init_child() failed");
			return false;
		}
	}
	return true;
}

// Must run inside the new namespace. Without clone_newnet it does nothing, as the ioctls would
// otherwise change the interfaces of the namespace the launcher itself uses.
bool initNsFromChild(tvk_t* tvk) {
	if (!tvk->cfg.clone_newnet()) {
		return true;
	}
	if (!tvk->cfg.iface_no_lo() && !ifaceUp("lo")) {
		return false;
	}
	if (!tvk->cfg.macvlan_iface().empty() && !ifaceConfig(tvk)) {
		return false;
	}
	if (tvk->cfg.traffic_rule_size() > 0) {
		LOG_E("Traffic rules requested but torvik was built without libnl3 support");
		return false;
	}
	return true;
}

bool initNs(tvk_t* tvk) {
	return initNsFromChild(tvk);
}

}  // namespace net
