// Launching and reaping: minimal bodies (a plain fork and exec with the given
// descriptors) until the namespace launch and the process table are built.
#include "subproc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "logs.h"
#include "util.h"

namespace subproc {

namespace {

// In the process that becomes the program: standard descriptors, default
// signal dispositions, then exec. Returns only on failure.
void execProgram(tvk_t* tvk, int fd_in, int fd_out, int fd_err) {
	int fds[] = {fd_in, fd_out, fd_err};
	for (int i = 0; i < 3; i++) {
		if (fds[i] != i && TEMP_FAILURE_RETRY(dup2(fds[i], i)) == -1) {
			PLOG_E("dup2(%d, %d)", fds[i], i);
			return;
		}
	}
	util::makeRangeCOE(3, ~0U);
	for (int sig = 1; sig < NSIG; sig++) {
		signal(sig, SIG_DFL);
	}
	sigset_t empty;
	sigemptyset(&empty);
	sigprocmask(SIG_SETMASK, &empty, nullptr);

	std::vector<const char*> argv;
	for (const auto& arg : tvk->argv) {
		argv.push_back(arg.c_str());
	}
	argv.push_back(nullptr);
	const std::string& path =
	    tvk->cfg.exec_bin().has_path() ? tvk->cfg.exec_bin().path() : tvk->argv[0];
	execv(path.c_str(), (char* const*)argv.data());
	PLOG_E("execv(%s)", util::StrQuote(path).c_str());
}

}  // namespace

pid_t runChild(tvk_t* tvk, int netfd, int fd_in, int fd_out, int fd_err) {
	if (tvk->cfg.mode() == torvik::EXECVE) {
		execProgram(tvk, fd_in, fd_out, fd_err);
		LOG_F("Couldn't execute the program");
	}
	pid_t pid = fork();
	if (pid == -1) {
		PLOG_E("fork()");
		return -1;
	}
	if (pid == 0) {
		execProgram(tvk, fd_in, fd_out, fd_err);
		_exit(0xff);
	}
	pids_t p = {};
	p.start_time = time(nullptr);
	p.remote_txt = netfd == -1 ? "[STANDALONE MODE]" : "[unknown]";
	p.pid_syscall_fd = -1;
	p.pasta_pid = -1;
	tvk->pids[pid] = p;
	LOG_D("Started pid=%d", pid);
	return pid;
}

void newProc(tvk_t*, int, int, int, int, int) {}

pid_t cloneProc(uint64_t, int) {
	return fork();
}

std::string cloneFlagsToStr(uint64_t flags) {
	return std::to_string(flags);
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

int systemExe(const std::vector<std::string>&, char**) {
	return -1;
}

int countProc(tvk_t* tvk) {
	return (int)tvk->pids.size();
}

void displayProc(tvk_t* tvk) {
	LOG_I("Total number of spawned namespaces: %d", countProc(tvk));
	time_t now = time(nullptr);
	for (const auto& [pid, p] : tvk->pids) {
		LOG_I("pid=%d, remote host: %s, run time: %ld sec.", pid, p.remote_txt.c_str(),
		    (long)(now - p.start_time));
	}
}

int reapProc(tvk_t* tvk, int pid, bool should_wait) {
	int status;
	pid_t ret = TEMP_FAILURE_RETRY(waitpid(pid, &status, should_wait ? 0 : WNOHANG));
	if (ret != pid) {
		return 0;
	}
	removeProc(tvk, pid);
	if (WIFEXITED(status)) {
		LOG_I("pid=%d exited with status: %d", pid, WEXITSTATUS(status));
		return WEXITSTATUS(status);
	}
	if (WIFSIGNALED(status)) {
		LOG_I("pid=%d terminated with signal: %s (%d)", pid,
		    util::sigName(WTERMSIG(status)).c_str(), WTERMSIG(status));
		return 128 + WTERMSIG(status);
	}
	return 0;
}

int reapProc(tvk_t* tvk) {
	int rv = 0;
	std::vector<pid_t> pids;
	for (const auto& entry : tvk->pids) {
		pids.push_back(entry.first);
	}
	for (pid_t pid : pids) {
		int status = reapProc(tvk, pid, false);
		if (tvk->pids.count(pid) == 0) {
			rv = status;
		}
	}
	return rv;
}

void removeProc(tvk_t* tvk, int pid) {
	tvk->pids.erase(pid);
}

void killAndReapAll(tvk_t* tvk, int sig) {
	while (!tvk->pids.empty()) {
		pid_t pid = tvk->pids.begin()->first;
		kill(pid, sig);
		if (reapProc(tvk, pid, true) == 0 && tvk->pids.count(pid)) {
			// Not our child any more (or never was): drop the record.
			removeProc(tvk, pid);
		}
	}
}

}  // namespace subproc
