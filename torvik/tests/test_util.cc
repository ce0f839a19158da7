/*
 * Starts programs under test and gives tests scratch files, ports and polling. A Child owns a
 * TempDir: its process writes standard output and error into two files there, and out() and err()
 * read them back, while it runs or later, until the Child is destroyed. wait(), running() and the
 * destructor share reaped_, which is set once the process has been collected, so that its pid is
 * not waited for or killed again.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testutil {

TempDir::TempDir() {
	const char* tmp = getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvik-test.XXXXXX";
	// mkdtemp() replaces the X characters in place, so templ holds the real directory name
	// afterwards.
	if (mkdtemp(templ.data()) == nullptr) {
		throw std::runtime_error("mkdtemp(" + templ + ") failed");
	}
	path_ = templ;
}

TempDir::~TempDir() {
	// FTW_DEPTH visits content before its directory, because remove() needs an empty one. FTW_PHYS
	// removes symbolic links instead of following them, and FTW_MOUNT stays on one file system.
	nftw(
	    path_.c_str(),
	    [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
	    FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string TempDir::file(const std::string& name) const {
	return path_ + "/" + name;
}

std::string readFile(const std::string& path) {
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
}

Child::Child(const std::vector<std::string>& argv, int stdin_fd, const std::vector<std::string>& env) {
	std::string out = dir_.file("stdout");
	std::string err = dir_.file("stderr");
	pid_ = fork();
	if (pid_ != 0) {
		return;
	}
	int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
	// The child creates these files itself, so out() and err() return an empty string until it has
	// come this far.
	int o = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
	int e = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
	if (in < 0 || o < 0 || e < 0 || dup2(in, 0) == -1 || dup2(o, 1) == -1 || dup2(e, 2) == -1) {
		_exit(120);
	}
	for (const auto& entry : env) {
		size_t eq = entry.find('=');
		if (eq == std::string::npos) {
			unsetenv(entry.c_str());
		} else {
			setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
		}
	}
	// execv() keeps the signal mask, so signals blocked in the test would otherwise stay blocked
	// in the program.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	std::vector<char*> args;
	for (const auto& a : argv) {
		args.push_back(const_cast<char*>(a.c_str()));
	}
	args.push_back(nullptr);
	execv(args[0], args.data());
	_exit(121);
}

Child::~Child() {
	if (pid_ > 0 && !reaped_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

int Child::wait(int timeout_ms) {
	if (reaped_) {
		return status_;
	}
	for (int waited = 0;; waited += 10) {
		// The status is checked before the timeout, so even wait(0) notices a program that has
		// already ended.
		pid_t ret = waitpid(pid_, &status_, WNOHANG);
		if (ret == pid_) {
			reaped_ = true;
			return status_;
		}
		if (waited >= timeout_ms) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			reaped_ = true;
			status_ = -1;
			return -1;
		}
		struct timespec ts = {0, 10 * 1000 * 1000};
		nanosleep(&ts, nullptr);
	}
}

bool Child::running() {
	if (reaped_) {
		return false;
	}
	if (waitpid(pid_, &status_, WNOHANG) == pid_) {
		reaped_ = true;
		return false;
	}
	return true;
}

std::string Child::out() const {
	return readFile(dir_.file("stdout"));
}

std::string Child::err() const {
	return readFile(dir_.file("stderr"));
}

int exitCode(int wait_status) {
	// -1 is wait()'s own mark for a timeout and must be sorted out before the macros decode it.
	// Otherwise exit(3) gives 3 and death by SIGKILL gives 128 + 9 = 137.
	if (wait_status == -1) {
		return -1;
	}
	if (WIFEXITED(wait_status)) {
		return WEXITSTATUS(wait_status);
	}
	return 128 + WTERMSIG(wait_status);
}

uint16_t freePort() {
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1) {
		return 0;
	}
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	// sin_port is still 0 here, which lets the kernel choose a port; getsockname() then reads the
	// choice back.
	const bool ok = bind(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0 &&
	                getsockname(fd, (struct sockaddr*)&addr, &len) == 0;
	close(fd);
	return ok ? ntohs(addr.sin_port) : 0;
}

bool waitFor(const std::function<bool()>& cond, int timeout_ms) {
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (cond()) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// One last check follows the last sleep, so a timeout of 0 still calls cond once.
	return cond();
}

}  // namespace testutil
