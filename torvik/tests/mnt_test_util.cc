/*
 * Support for the mount tests: captures the log in a temporary file, runs a function in fresh
 * user, mount and PID namespaces, and offers small checks of the file system and mount table. The
 * namespace runner forks twice and brings the function's result back through a pipe as text.
 * Failures on the way are put into that text, so a caller comparing strings sees them.
 */
#include "mnt_test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "test_util.h"
#include "util.h"

namespace mnttest {

LogCapture::LogCapture() {
	char tmpl[] = "/tmp/mnt_test.log.XXXXXX";
	fd_ = mkostemp(tmpl, O_CLOEXEC);
	// The file lives on through its open descriptors and leaves no name behind.
	unlink(tmpl);
	saved_ = logs::getLogLevel();
	logs::setLogLevel(logs::DEBUG);
	logs::logFile("", fd_);
}

LogCapture::~LogCapture() {
	// The logger has to leave fd_ before it is closed. It goes to stderr, whatever its destination
	// was before the capture.
	logs::logFile("", STDERR_FILENO);
	logs::setLogLevel(saved_);
	close(fd_);
}

std::string LogCapture::text() const {
	std::string s;
	char buf[4096];
	ssize_t n;
	// pread keeps its own offset and leaves the file position alone, so text() can be called
	// repeatedly between log messages.
	for (off_t off = 0; (n = pread(fd_, buf, sizeof(buf), off)) > 0; off += n) {
		s.append(buf, n);
	}
	return s;
}

namespace {

bool writeProcFile(const char* path, const std::string& text) {
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	// The kernel wants an id map in one write, so a short write counts as failure.
	bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
	close(fd);
	return ok;
}

}  // namespace

std::string inNamespaces(
    const std::function<std::string()>& fn, const std::function<bool()>& host_setup) {
	int pfd[2];
	if (pipe2(pfd, O_CLOEXEC) == -1) {
		return "pipe2 failed";
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(pfd[0]);
		// Read before unshare: in a new user namespace without a map, getuid() gives the overflow
		// id.
		const std::string uid = std::to_string(getuid());
		const std::string gid = std::to_string(getgid());
		// host_setup gets its own mount namespace, made private recursively so that its mounts do
		// not spread to the real host.
		if (host_setup && (unshare(CLONE_NEWNS) == -1 ||
		                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
		                      !host_setup())) {
			dprintf(pfd[1], "host set-up: %s", strerror(errno));
			_exit(1);
		}
		// An unprivileged process must deny setgroups before it may write gid_map. A map such as
		// "0 1000 1" makes outside id 1000 root inside, for one id.
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) == -1 ||
		    !writeProcFile("/proc/self/setgroups", "deny") ||
		    !writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
		    !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1")) {
			dprintf(pfd[1], "namespace set-up: %s", strerror(errno));
			_exit(1);
		}
		// CLONE_NEWPID applies to children, not to the caller, so a second fork is needed for fn
		// to run as PID 1.
		pid_t init = fork();
		if (init == 0) {
			// Whatever happens, this process must not go back into the test runner.
			std::string res;
			try {
				res = fn();
			} catch (const std::exception& e) {
				res = std::string("exception: ") + e.what();
			}
			util::writeToFd(pfd[1], res.data(), res.size());
			_exit(0);
		}
		int st;
		waitpid(init, &st, 0);
		_exit(testutil::exitCode(st));
	}
	// While the parent held the write end, the loop below would never see end of file.
	close(pfd[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	// Reads to the end before waiting, as a child blocked on a full pipe would never exit.
	while ((n = TEMP_FAILURE_RETRY(read(pfd[0], buf, sizeof(buf)))) > 0) {
		out.append(buf, n);
	}
	close(pfd[0]);
	int st;
	waitpid(pid, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
		out += " [status " + std::to_string(testutil::exitCode(st)) + "]";
	}
	return out;
}

int createErrno(const std::string& path) {
	// O_EXCL makes success mean a new file, so an existing path gives EEXIST and is not unlinked.
	int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
	if (fd == -1) {
		return errno;
	}
	close(fd);
	unlink(path.c_str());
	return 0;
}

std::string mountsMentioning(const std::string& text) {
	std::istringstream in(testutil::readFile("/proc/self/mountinfo"));
	std::string res;
	for (std::string line; std::getline(in, line);) {
		// Matches anywhere in the mountinfo line, be it mount point, source or options; no match
		// gives an empty string.
		if (line.find(text) != std::string::npos) {
			res += line + "\n";
		}
	}
	return res;
}

}  // namespace mnttest
