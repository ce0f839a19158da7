// Helpers of the cgroup tests: watching which control files are written in
// which order, and a child process held until the test releases it.
#ifndef TORVIK_TESTS_CGROUP_TEST_UTIL_H
#define TORVIK_TESTS_CGROUP_TEST_UTIL_H

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace cgtest {

// The names of the files in one directory, in the order their writers
// closed them.
class WriteOrder {
       public:
	explicit WriteOrder(const std::string& dir) {
		fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
	}
	~WriteOrder() { close(fd_); }
	WriteOrder(const WriteOrder&) = delete;
	WriteOrder& operator=(const WriteOrder&) = delete;

	std::vector<std::string> names() {
		std::vector<std::string> out;
		alignas(struct inotify_event) char buf[4096];
		for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;) {
			for (char* p = buf; p < buf + n;) {
				auto* ev = reinterpret_cast<struct inotify_event*>(p);
				if (ev->len > 0) {
					out.emplace_back(ev->name);
				}
				p += sizeof(*ev) + ev->len;
			}
		}
		return out;
	}

       private:
	int fd_;
};

// A forked child that waits until go(), then runs fn and exits with its
// result. Killed and reaped when still running at destruction.
class Held {
       public:
	explicit Held(const std::function<int()>& fn) {
		int p[2];
		if (pipe(p) == -1) {
			return;
		}
		pid_ = fork();
		if (pid_ == 0) {
			close(p[1]);
			char c;
			_exit(read(p[0], &c, 1) == 1 ? fn() : 99);
		}
		close(p[0]);
		go_fd_ = p[1];
	}
	~Held() {
		if (go_fd_ >= 0) {
			close(go_fd_);
		}
		if (pid_ > 0 && !reaped_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	Held(const Held&) = delete;
	Held& operator=(const Held&) = delete;

	pid_t pid() const { return pid_; }
	void go() {
		if (write(go_fd_, "G", 1) != 1) {
			return;
		}
	}
	// The wait status.
	int wait() {
		int status = -1;
		waitpid(pid_, &status, 0);
		reaped_ = true;
		return status;
	}
	void kill9() {
		kill(pid_, SIGKILL);
		wait();
	}

       private:
	pid_t pid_ = -1;
	int go_fd_ = -1;
	bool reaped_ = false;
};

}  // namespace cgtest

#endif  // TORVIK_TESTS_CGROUP_TEST_UTIL_H
