// Log lines: "[L][time][pid(/tid)] fn():line message(: error)", INFO without
// the pid and function part, the help levels as the bare message. Colour
// sequences only when the destination is a terminal and NO_COLOR is unset.
#include "logs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util.h"

namespace logs {

namespace {

struct level_t {
	const char* prefix;
	const char* colour;
	bool show_pid;
	bool show_time;
};

constexpr level_t logLevels[] = {
    {"D", "\033[0;4m", true, true},
    {"I", "\033[1m", false, true},
    {"W", "\033[0;33m", true, true},
    {"E", "\033[1;31m", true, true},
    {"F", "\033[7;35m", true, true},
    {"", "\033[0m", false, false},
    {"", "\033[1m", false, false},
};
static_assert(sizeof(logLevels) / sizeof(logLevels[0]) == USAGE_BOLD + 1,
    "one row per log level");

int _log_fd = STDERR_FILENO;
llevel_t _log_level = INFO;
bool _log_fd_isatty = false;
bool _log_set = false;
const char* _fixed_time = nullptr;

bool colourWanted(int fd) {
	return isatty(fd) == 1 && getenv("NO_COLOR") == nullptr;
}

int dupCloexec(int fd) {
	return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Runs before main: log to a close-on-exec duplicate of standard error.
struct log_init {
	log_init() {
		int saved = errno;
		_log_fd = dupCloexec(STDERR_FILENO);
		if (_log_fd == -1) {
			_log_fd = STDERR_FILENO;
		}
		_log_fd_isatty = colourWanted(_log_fd);
		errno = saved;
	}
} logInit;

}  // namespace

void logFile(const std::string& path, int fd) {
	_log_set = true;
	int newfd = -1;
	if (!path.empty()) {
		newfd = TEMP_FAILURE_RETRY(
		    open(path.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0640));
		if (newfd == -1) {
			PLOG_W("Couldn't open('%s')", path.c_str());
		}
	}
	// Duplicate the new destination before closing the old one: the old one
	// may be the very descriptor we were asked to log to.
	int dupfd = newfd != -1 ? dupCloexec(newfd) : -1;
	if (dupfd == -1) {
		dupfd = dupCloexec(fd);
	}
	if (dupfd == -1) {
		dupfd = fd;
	}
	if (_log_fd > STDERR_FILENO && _log_fd != dupfd) {
		close(_log_fd);
	}
	_log_fd = dupfd;
	_log_fd_isatty = colourWanted(_log_fd);
	if (newfd != -1) {
		close(newfd);
	}
}

void logMsg(llevel_t ll, const char* fn, int ln, bool perr, const char* fmt, ...) {
	if (ll < _log_level) {
		if (ll == FATAL) {
			_exit(0xff);
		}
		return;
	}

	char strerr[512] = "";
	if (perr) {
		snprintf(strerr, sizeof(strerr), "%s", strerror(errno));
	}
	const level_t& lvl = logLevels[ll];

	std::string line;
	if (_log_fd_isatty) {
		line.append(lvl.colour);
	}
	if (ll <= FATAL) {
		line.append("[").append(lvl.prefix).append("]");
	}
	if (lvl.show_time) {
		line.append("[")
		    .append(_fixed_time ? _fixed_time : util::timeToStr(time(nullptr)))
		    .append("]");
	}
	if (lvl.show_pid) {
		pid_t pid = getpid();
		pid_t tid = (pid_t)::syscall(__NR_gettid);
		line.append("[").append(std::to_string(pid));
		if (tid != pid) {
			line.append("/").append(std::to_string(tid));
		}
		line.append("] ").append(fn).append("():").append(std::to_string(ln));
	}

	char* msg = nullptr;
	va_list args;
	va_start(args, fmt);
	int ret = vasprintf(&msg, fmt, args);
	va_end(args);
	if (ret == -1) {
		line.append(" [logs internal]: MEMORY ALLOCATION ERROR");
	} else {
		line.append(" ").append(msg);
		free(msg);
	}

	if (perr) {
		line.append(": ").append(strerr);
	}
	if (_log_fd_isatty) {
		line.append("\033[0m");
	}
	line.append("\n");

	// One write per line, so lines of different threads never mix.
	if (TEMP_FAILURE_RETRY(write(_log_fd, line.data(), line.size())) == -1) {
		// Nowhere left to report to.
	}

	if (ll == FATAL) {
		_exit(0xff);
	}
}

void logStop(int sig) {
	LOG_I("Server stops due to fatal signal (%d) caught. Exiting", sig);
}

void useFixedTime(const char* timestr) {
	_fixed_time = timestr;
}

llevel_t getLogLevel() {
	return _log_level;
}

void setLogLevel(llevel_t ll) {
	_log_level = ll;
}

bool logSet() {
	return _log_set;
}

}  // namespace logs
