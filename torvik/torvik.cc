// The launcher's entry: parse the command line into the jail record, prepare
// the process (daemon mode, signals, open-file limit, a one-second wake-up
// timer, cgroup v2, the compiled filters), run the standalone loop (modes
// ONCE, RERUN, EXECVE) or the listen loop (LISTEN, with the splice pump
// between each connection and its jailed process), then kill and reap what
// is left, free the filters, stop the monitor and restore the terminal.
// Everything here runs on the main thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cgroup2.h"
#include "cmdline.h"
#include "logs.h"
#include "net.h"
#include "sandbox.h"
#include "subproc.h"
#include "torvik.h"
#include "unotify/unotify.h"
#include "util.h"

namespace torvik {

namespace {

// Set by the handler; the loops read the main thread's copies.
thread_local std::atomic<int> sigFatal(0);
thread_local std::atomic<bool> showProc(false);

constexpr int nssigs[] = {
    SIGINT,
    SIGQUIT,
    SIGUSR1,
    SIGALRM,
    SIGCHLD,
    SIGTERM,
    SIGTTIN,
    SIGTTOU,
    SIGPIPE,
};

// Most bytes moved per direction, connection and pass.
constexpr size_t kPipeChunk = 4096;

void sigHandler(int sig) {
	switch (sig) {
	case SIGALRM:
	case SIGCHLD:
	case SIGPIPE:
		// Only wakes up the main thread's blocking call.
		return;
	case SIGUSR1:
	case SIGQUIT:
		showProc.exchange(true);
		return;
	default:
		sigFatal.exchange(sig);
	}
}

std::unique_ptr<struct termios> getTC(int fd) {
	auto trm = std::make_unique<struct termios>();
	if (ioctl(fd, TCGETS, trm.get()) == -1) {
		PLOG_D("ioctl(fd=%d, TCGETS) failed", fd);
		return nullptr;
	}
	LOG_D("Saved the current state of the TTY");
	return trm;
}

void setTC(int fd, const struct termios* trm) {
	if (trm == nullptr) {
		return;
	}
	if (ioctl(fd, TCSETS, trm) == -1) {
		PLOG_W("ioctl(fd=%d, TCSETS) failed", fd);
	}
	if (tcflush(fd, TCIFLUSH) == -1) {
		PLOG_W("tcflush(fd=%d, TCIFLUSH) failed", fd);
	}
}

bool setSigHandler() {
	for (int sig : nssigs) {
		LOG_D("Setting sighandler for signal %s (%d)", util::sigName(sig).c_str(), sig);
		struct sigaction sa = {};
		// No SA_RESTART: a signal interrupts the main thread's blocking call.
		sa.sa_handler = (sig == SIGTTIN || sig == SIGTTOU) ? SIG_IGN : sigHandler;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0;
		if (sigaction(sig, &sa, nullptr) == -1) {
			PLOG_E("sigaction(%d)", sig);
			return false;
		}
	}
	return true;
}

bool setFDLimit() {
	struct rlimit64 lim;
	if (util::getrlimit(RLIMIT_NOFILE, &lim) == -1) {
		return false;
	}
	if (lim.rlim_cur >= 8192 || lim.rlim_max <= lim.rlim_cur) {
		return true;
	}
	lim.rlim_cur = lim.rlim_max < 8192 ? lim.rlim_max : 8192;
	if (util::setrlimit(RLIMIT_NOFILE, lim) == -1) {
		PLOG_W("util::setrlimit(RLIMIT_NOFILE, %lu) failed", (unsigned long)lim.rlim_cur);
		return false;
	}
	LOG_D("Increased RLIMIT_NOFILE to %lu", (unsigned long)lim.rlim_cur);
	return true;
}

bool setTimer() {
	struct itimerval it = {};
	it.it_value.tv_sec = 1;
	it.it_interval.tv_sec = 1;
	if (setitimer(ITIMER_REAL, &it, nullptr) == -1) {
		PLOG_E("setitimer(ITIMER_REAL)");
		return false;
	}
	return true;
}

// A pid of the launcher's that is still in the process table: a pid reaped
// meanwhile may already belong to an unrelated process.
void killIfJailed(tvk_t* tvk, pid_t pid) {
	if (pid > 0 && tvk->pids.count(pid) != 0) {
		kill(pid, SIGKILL);
	}
}

void closeConn(tvk_t* tvk, pipemap_t* conn, size_t k) {
	LOG_D("#%zu connection closed", k);
	close(conn->sock_fd);
	close(conn->pipe_in);
	close(conn->pipe_out);
	killIfJailed(tvk, conn->child_pid);
	*conn = {};
}

// A side counts as ready when a poll reported it (the requested bit was
// cleared as a mark) or reports it now.
bool isReady(const struct pollfd& p, short ev) {
	return !(p.events & ev) || (p.revents & ev);
}

// Moves at most one chunk from one descriptor to the other and re-arms both
// marks. False when the source reached end of file.
bool pipeOne(size_t k, const char* dir, struct pollfd* src, struct pollfd* dst) {
	LOG_D("#%zu piping data %s", k, dir);
	ssize_t ret = splice(src->fd, nullptr, dst->fd, nullptr, kPipeChunk, SPLICE_F_NONBLOCK);
	src->events |= POLLIN;
	dst->events |= POLLOUT;
	if (ret == -1 && errno != EAGAIN) {
		PLOG_E("splice fd pair #%zu {%d, %d}\n", k, src->fd, dst->fd);
	}
	return ret != 0;
}

// One pass of the pump. True when a new connection waits on listenfd.
bool pipeTraffic(tvk_t* tvk, int listenfd) {
	std::vector<struct pollfd> fds;
	fds.reserve(tvk->pipes.size() * 3 + 1);
	for (const auto& p : tvk->pipes) {
		fds.push_back({p.sock_fd, POLLIN | POLLOUT, 0});
		fds.push_back({p.pipe_in, POLLOUT, 0});
		fds.push_back({p.pipe_out, POLLIN, 0});
	}
	fds.push_back({listenfd, POLLIN, 0});
	LOG_D("Waiting for fd activity");

	for (;;) {
		int ret = poll(fds.data(), fds.size(), -1);
		if (ret <= 0) {
			break;
		}
		if (sigFatal > 0 || showProc) {
			return false;
		}
		if (fds.back().revents != 0) {
			LOG_D("New connection ready");
			return true;
		}

		for (size_t i = 0; i + 1 < fds.size(); i++) {
			if (fds[i].revents & POLLIN) {
				fds[i].events &= ~POLLIN;
			}
			if (fds[i].revents & POLLOUT) {
				fds[i].events &= ~POLLOUT;
			}
		}

		bool closed = false;
		for (size_t k = 0; k < tvk->pipes.size(); k++) {
			struct pollfd* sock = &fds[3 * k];
			struct pollfd* in = &fds[3 * k + 1];
			struct pollfd* out = &fds[3 * k + 2];
			bool ended = false;
			if (isReady(*sock, POLLIN) && isReady(*in, POLLOUT)) {
				ended |= !pipeOne(k, "in", sock, in);
			}
			if (isReady(*out, POLLIN) && isReady(*sock, POLLOUT)) {
				ended |= !pipeOne(k, "out", out, sock);
			}
			for (const auto* p : {sock, in, out}) {
				if (p->revents & (POLLERR | POLLHUP)) {
					ended = true;
				}
			}
			if (ended) {
				closeConn(tvk, &tvk->pipes[k], k);
				closed = true;
			}
		}
		if (closed) {
			break;
		}
	}

	std::erase_if(tvk->pipes, [](const pipemap_t& p) {
		return p.sock_fd == 0 && p.pipe_in == 0 && p.pipe_out == 0;
	});
	return false;
}

// Starts the jailed process of one accepted connection.
void startConn(tvk_t* tvk, int connfd) {
	util::Fd conn(connfd);
	int in[2];
	int out[2];
	if (pipe(in) == -1) {
		PLOG_E("pipe");
		return;
	}
	util::Fd in_rd(in[0]);
	util::Fd in_wr(in[1]);
	if (pipe(out) == -1) {
		PLOG_E("pipe");
		return;
	}
	util::Fd out_rd(out[0]);
	util::Fd out_wr(out[1]);
	pid_t pid = subproc::runChild(tvk, conn.get(), in_rd.get(), out_wr.get(), out_wr.get());
	in_rd.reset();
	out_wr.reset();
	if (pid <= 0) {
		return;
	}
	tvk->pipes.push_back({conn.release(), in_wr.release(), out_rd.release(), pid});
}

int listenMode(tvk_t* tvk) {
	int listenfd = net::getRecvSocket(tvk);
	if (listenfd == -1) {
		return EXIT_FAILURE;
	}
	for (;;) {
		if (sigFatal > 0) {
			int sig = sigFatal;
			subproc::killAndReapAll(tvk, tvk->cfg.forward_signals() ? sig : SIGKILL);
			logs::logStop(sig);
			close(listenfd);
			return EXIT_SUCCESS;
		}
		if (showProc.exchange(false)) {
			subproc::displayProc(tvk);
		}
		if (pipeTraffic(tvk, listenfd)) {
			int connfd = net::acceptConn(listenfd);
			if (connfd >= 0) {
				startConn(tvk, connfd);
			}
		}
		subproc::reapProc(tvk);
	}
}

int standaloneMode(tvk_t* tvk) {
	for (;;) {
		if (subproc::runChild(tvk, -1, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO) == -1) {
			LOG_E("Couldn't launch the child process");
			return 0xff;
		}
		int status;
		for (;;) {
			status = subproc::reapProc(tvk);
			if (subproc::countProc(tvk) == 0) {
				break;
			}
			if (showProc.exchange(false)) {
				subproc::displayProc(tvk);
			}
			if (int sig = sigFatal; sig > 0) {
				subproc::killAndReapAll(tvk, tvk->cfg.forward_signals() ? sig : SIGKILL);
				logs::logStop(sig);
				return 128 + sig;
			}
			pause();
		}
		if (tvk->cfg.mode() == torvik::ONCE) {
			return status;
		}
	}
}

}  // namespace

}  // namespace torvik

int main(int argc, char* argv[]) {
	std::unique_ptr<tvk_t> tvk(cmdline::parseArgs(argc, argv));
	std::unique_ptr<struct termios> trm = torvik::getTC(STDIN_FILENO);

	if (!tvk) {
		LOG_F("Couldn't parse cmdline options");
	}
	if (tvk->cfg.daemon() && daemon(/* nochdir= */ 1, /* noclose= */ 0) == -1) {
		PLOG_F("daemon");
	}
	cmdline::logParams(tvk.get());
	if (!torvik::setSigHandler()) {
		LOG_F("torvik::setSigHandlers() failed");
	}
	if (!torvik::setFDLimit()) {
		LOG_E("torvik::setFDLimit() failed");
	}
	if (tvk->cfg.mode() != torvik::EXECVE && !torvik::setTimer()) {
		LOG_F("torvik::setTimer() failed");
	}
	if (tvk->cfg.detect_cgroupv2()) {
		cgroup2::detectCgroupv2(tvk.get());
		LOG_I("Detected cgroups version: %d", tvk->cfg.use_cgroupv2() ? 2 : 1);
	}
	if (tvk->cfg.use_cgroupv2() && !cgroup2::setup(tvk.get())) {
		LOG_E("Couldn't setup parent cgroup (cgroupv2)");
		return -1;
	}
	if (!sandbox::preparePolicy(tvk.get())) {
		LOG_F("Couldn't prepare sandboxing policy");
	}

	int ret = tvk->cfg.mode() == torvik::LISTEN ? torvik::listenMode(tvk.get())
	                                            : torvik::standaloneMode(tvk.get());

	subproc::killAndReapAll(tvk.get(), SIGKILL);
	sandbox::closePolicy(tvk.get());
	unotify::stop(tvk.get());
	if (!tvk->cfg.daemon()) {
		torvik::setTC(STDIN_FILENO, trm.get());
	}
	LOG_D("Returning with %d", ret);
	return ret;
}
