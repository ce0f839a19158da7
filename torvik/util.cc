/*
 * Wraps system calls and small text jobs for the rest of the launcher: descriptor and file I/O,
 * descriptor passing over sockets, directory creation, formatting, random numbers and thread
 * start. The file functions open a path into an Fd, so that each return path closes it, and then
 * loop until the data has been moved. The raw calls behind the resource limits, the close-on-exec
 * range and the random seed share one wrapper that leaves its error in errno. The only state of
 * its own that lasts between calls is the random generator's, which is separate for each thread
 * and seeded on first use.
 */
#include "util.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "logs.h"

namespace util {

// The destructor comes here with the default -1, so closing has a single place. close() isn't
// repeated on EINTR because Linux has already released the number by then, and another thread
// could have been given it. The argument must not be the descriptor already held, which would be
// closed and then kept.
void Fd::reset(int fd) {
	if (fd_ >= 0) {
		close(fd_);
	}
	fd_ = fd;
}

// A result shorter than len means end of file or a failure after some data, so a caller that needs
// an exact size must compare the count, as rndInitThread() does.
ssize_t readFromFd(int fd, void* buf, size_t len) {
	uint8_t* p = static_cast<uint8_t*>(buf);
	size_t done = 0;
	while (done < len) {
		ssize_t ret = TEMP_FAILURE_RETRY(read(fd, p + done, len - done));
		if (ret == -1) {
			return done > 0 ? (ssize_t)done : -1;
		}
		if (ret == 0) {
			break;
		}
		done += ret;
	}
	return done;
}

bool writeToFd(int fd, const void* buf, size_t len) {
	const uint8_t* p = static_cast<const uint8_t*>(buf);
	size_t done = 0;
	while (done < len) {
		ssize_t ret = TEMP_FAILURE_RETRY(write(fd, p + done, len - done));
		if (ret <= 0) {
			return false;
		}
		done += ret;
	}
	return true;
}

ssize_t readFromFile(const char* fname, void* buf, size_t len) {
	Fd fd(TEMP_FAILURE_RETRY(open(fname, O_RDONLY | O_CLOEXEC)));
	if (fd.get() == -1) {
		LOG_E("open(%s, O_RDONLY|O_CLOEXEC)", StrQuote(fname).c_str());
		return -1;
	}
	return readFromFd(fd.get(), buf, len);
}

// Reads until end of file instead of asking for the size first, which also suits /proc files that
// report size 0. If the open fails, str keeps its old content; if a read fails, it holds what was
// read so far.
bool readFromFileToStr(const char* fname, std::string* str) {
	Fd fd(TEMP_FAILURE_RETRY(open(fname, O_RDONLY | O_CLOEXEC)));
	if (fd.get() == -1) {
		PLOG_W("Couldn't open file %s", StrQuote(fname).c_str());
		return false;
	}
	str->clear();
	for (;;) {
		char buf[4096];
		ssize_t ret = TEMP_FAILURE_RETRY(read(fd.get(), buf, sizeof(buf)));
		if (ret == -1) {
			PLOG_W("Reading from %s failed", StrQuote(fname).c_str());
			return false;
		}
		if (ret == 0) {
			break;
		}
		str->append(buf, ret);
	}
	return true;
}

// The mode 0644 matters only when open_flags lets open() create the file.
bool writeBufToFile(
    const char* filename, const void* buf, size_t len, int open_flags, bool log_errors) {
	Fd fd(TEMP_FAILURE_RETRY(open(filename, open_flags | O_CLOEXEC, 0644)));
	if (fd.get() == -1) {
		if (log_errors) {
			PLOG_E("Couldn't open %s for writing", StrQuote(filename).c_str());
		}
		return false;
	}
	if (!writeToFd(fd.get(), buf, len)) {
		if (log_errors) {
			PLOG_E("Couldn't write '%zu' bytes to file %s (fd='%d')", len,
			    StrQuote(filename).c_str(), fd.get());
		}
		// Closed only after the log line above, which still prints the descriptor number. With
		// O_CREAT the path is then removed, so no partly written file stays behind; without it the
		// path is left in place.
		fd.reset();
		if (open_flags & O_CREAT) {
			unlink(filename);
		}
		return false;
	}
	LOG_D("Written '%zu' bytes to %s", len, StrQuote(filename).c_str());
	return true;
}

bool sendFd(int sock, int fd) {
	int32_t value = 0;
	// A stream socket carries ancillary data only along with at least one byte of ordinary data,
	// hence the small payload.
	struct iovec iov = {.iov_base = &value, .iov_len = sizeof(value)};
	// A plain char array has no alignment guarantee for the cmsghdr written into it, so alignas
	// supplies it.
	alignas(struct cmsghdr) char cmsgbuf[CMSG_SPACE(sizeof(int))] = {};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (fd >= 0) {
		msg.msg_control = cmsgbuf;
		msg.msg_controllen = sizeof(cmsgbuf);
		struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
		cmsg->cmsg_level = SOL_SOCKET;
		cmsg->cmsg_type = SCM_RIGHTS;
		cmsg->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
	}
	ssize_t ret = TEMP_FAILURE_RETRY(sendmsg(sock, &msg, 0));
	return ret == (ssize_t)sizeof(value);
}

// On false neither output is touched. On true *fd is the first descriptor received, or -1 if the
// message had none; both pointers may be null.
bool recvMsg(int sock, int32_t* value, int* fd) {
	int32_t data = 0;
	struct iovec iov = {.iov_base = &data, .iov_len = sizeof(data)};
	// Has room for more than the one descriptor expected, so that extra ones arrive here and can
	// be closed.
	alignas(struct cmsghdr) char cmsgbuf[256];
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = cmsgbuf;
	msg.msg_controllen = sizeof(cmsgbuf);
	// Close-on-exec: no received descriptor may leak into programs we start.
	ssize_t ret = TEMP_FAILURE_RETRY(recvmsg(sock, &msg, MSG_CMSG_CLOEXEC));
	if (ret != (ssize_t)sizeof(data)) {
		return false;
	}
	if (value) {
		*value = data;
	}
	if (fd) {
		*fd = -1;
	}
	// The kernel has replaced msg_controllen with the length it filled in. Too little for a header
	// means a message without a descriptor, which still counts as success.
	if (msg.msg_controllen < sizeof(struct cmsghdr)) {
		return true;
	}
	for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
		if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
			continue;
		}
		// cmsg_len includes the header. With a 16-byte header and one descriptor it is 20, so (20
		// - 16) / 4 gives 1.
		size_t n = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < n; i++) {
			int rfd;
			memcpy(&rfd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
			// The -1 stored above marks the slot as free. Later descriptors, or all of them when
			// fd is null, are closed because nobody else would own them.
			if (fd && *fd == -1) {
				*fd = rfd;
			} else {
				close(rfd);
			}
		}
	}
	return true;
}

// Gives -1 both for a failed receive and for a message that carried no descriptor.
int recvFd(int sock) {
	int fd = -1;
	if (!recvMsg(sock, nullptr, &fd)) {
		return -1;
	}
	return fd;
}

// Walks down from the root, holding the current directory open and creating each component
// relative to it. Only components followed by a slash are made: "/a/b/c" creates /a and /a/b,
// while "/a/b/c/" creates c too.
bool createDirRecursively(const char* dir) {
	if (dir[0] != '/') {
		LOG_W("The directory path must start with '/': '%s' provided", dir);
		return false;
	}

	Fd dirfd(TEMP_FAILURE_RETRY(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
	if (dirfd.get() == -1) {
		PLOG_W("open('/', O_RDONLY | O_CLOEXEC)");
		return false;
	}

	char path[4096];
	if (snprintf(path, sizeof(path), "%s", dir) >= (int)sizeof(path)) {
		LOG_W("Directory path is too long: '%s'", dir);
		return false;
	}

	char* curr = path;
	for (;;) {
		// Skips repeated slashes, so that "/a//b/" never yields an empty component.
		while (*curr == '/') {
			curr++;
		}
		char* next = strchr(curr, '/');
		if (next == nullptr) {
			return true;
		}
		*next = '\0';

		// EEXIST may also mean a file of that name; the O_DIRECTORY open below then fails. On a
		// read-only file system the error is accepted if the directory is already there.
		if (mkdirat(dirfd.get(), curr, 0755) == -1 && errno != EEXIST) {
			bool exists_as_dir = false;
			if (errno == EROFS) {
				struct stat st;
				exists_as_dir = fstatat(dirfd.get(), curr, &st, 0) == 0 &&
				                S_ISDIR(st.st_mode);
				// fstatat() may have changed errno, so mkdirat's error is put back for the log
				// line.
				errno = EROFS;
			}
			if (!exists_as_dir) {
				PLOG_W("mkdir(%s, 0755)", StrQuote(curr).c_str());
				return false;
			}
		}

		int nextfd = TEMP_FAILURE_RETRY(
		    openat(dirfd.get(), curr, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (nextfd == -1) {
			PLOG_W("openat('%d', %s, O_DIRECTORY | O_CLOEXEC)", dirfd.get(),
			    StrQuote(curr).c_str());
			return false;
		}
		dirfd.reset(nextfd);
		curr = next + 1;
	}
}

// With rows 1 "A" and 2 "B", flags 7 gives "A|B|0x4". A row of several bits is named as soon as
// one of them is set, and no flags give an empty string.
std::string flagsToStr(uint64_t flags, std::span<const flagName_t> names) {
	std::string res;
	uint64_t known = 0;
	for (const auto& row : names) {
		known |= row.flag;
		if (flags & row.flag) {
			if (!res.empty()) {
				res.append("|");
			}
			res.append(row.name);
		}
	}
	if (flags & ~known) {
		StrAppend(&res, "|%#" PRIx64, flags & ~known);
	}
	return res;
}

// Backslashes are escaped as well as quotes, so the end of the quoted text stays unambiguous: a'b
// becomes 'a\'b'.
std::string StrQuote(const std::string& str) {
	std::string ret = "'";
	for (char c : str) {
		if (c == '\'' || c == '\\') {
			ret.push_back('\\');
		}
		ret.push_back(c);
	}
	ret.push_back('\'');
	return ret;
}

std::string* StrAppend(std::string* str, const char* format, ...) {
	char* strp = nullptr;
	va_list args;
	va_start(args, format);
	// vasprintf() allocates a buffer of the needed size, so the text has no length limit; the
	// buffer must be freed here.
	int ret = vasprintf(&strp, format, args);
	va_end(args);
	if (ret == -1) {
		PLOG_E("Memory allocation failed during asprintf()");
		str->append(" [ERROR: mem_allocation_failed] ");
		return str;
	}
	str->append(strp, ret);
	free(strp);
	return str;
}

// Empty pieces in the middle are kept, but a trailing delimiter adds none: "a,,b" gives "a", ""
// and "b", "a," gives just "a", and an empty string gives no pieces.
std::vector<std::string> strSplit(const std::string str, char delim) {
	std::vector<std::string> pieces;
	std::istringstream stream(str);
	for (std::string piece; std::getline(stream, piece, delim);) {
		pieces.push_back(piece);
	}
	return pieces;
}

bool isANumber(const char* s) {
	for (size_t i = 0; s[i]; i++) {
		// isdigit() is undefined for negative values, which bytes above 0x7f become where char is
		// signed; the cast prevents that.
		if (!isdigit((unsigned char)s[i]) && s[i] != 'x') {
			return false;
		}
	}
	return true;
}

bool StrEq(const std::string_view& s1, const std::string_view& s2) {
	return s1 == s2;
}

namespace {

thread_local uint64_t rndX;
// Being thread_local as well, this makes pthread_once() run the seeding once in each thread, and
// the generator needs no lock.
thread_local pthread_once_t rndThreadOnce = PTHREAD_ONCE_INIT;

void rndInitThread() {
	ssize_t got = TEMP_FAILURE_RETRY(util::syscall(__NR_getrandom, (uintptr_t)&rndX,
	    sizeof(rndX), 0));
	if (got == sizeof(rndX)) {
		return;
	}
	int fd = TEMP_FAILURE_RETRY(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
	if (fd == -1) {
		PLOG_D("Couldn't open /dev/urandom for reading. Using gettimeofday "
		       "fall-back");
		struct timeval tv;
		gettimeofday(&tv, nullptr);
		// Seconds fill the upper half and microseconds the lower: 1 s and 5 us give 4294967301.
		rndX = ((uint64_t)tv.tv_sec << 32) + (uint64_t)tv.tv_usec;
		return;
	}
	if (readFromFd(fd, &rndX, sizeof(rndX)) != sizeof(rndX)) {
		PLOG_F("Couldn't read '%zu' bytes from /dev/urandom", sizeof(rndX));
	}
	close(fd);
}

}  // namespace

uint64_t rnd64() {
	pthread_once(&rndThreadOnce, rndInitThread);
	// A linear congruential step; unsigned overflow is well defined and serves as the modulus
	// 2^64. The step comes before the return, so the seed itself is not handed out.
	rndX = rndX * 6364136223846793005ULL + 1442695040888963407ULL;
	return rndX;
}

namespace {

struct name_t {
	int value;
	const char* name;
};

constexpr name_t sigNames[] = {
    {SIGHUP, "SIGHUP"},
    {SIGINT, "SIGINT"},
    {SIGQUIT, "SIGQUIT"},
    {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},
    {SIGABRT, "SIGABRT"},
    {SIGIOT, "SIGIOT"},
    {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},
    {SIGUSR1, "SIGUSR1"},
    {SIGSEGV, "SIGSEGV"},
    {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},
    {SIGALRM, "SIGALRM"},
    {SIGTERM, "SIGTERM"},
    {SIGSTKFLT, "SIGSTKFLT"},
    {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"},
    {SIGSTOP, "SIGSTOP"},
    {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"},
    {SIGURG, "SIGURG"},
    {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},
    {SIGWINCH, "SIGWINCH"},
    {SIGPOLL, "SIGPOLL"},
    {SIGPWR, "SIGPWR"},
    {SIGSYS, "SIGSYS"},
};
static_assert(sizeof(sigNames) / sizeof(sigNames[0]) == 32, "32 signal rows");

constexpr name_t rLimNames[] = {
    {RLIMIT_CPU, "RLIMIT_CPU"},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE"},
    {RLIMIT_DATA, "RLIMIT_DATA"},
    {RLIMIT_STACK, "RLIMIT_STACK"},
    {RLIMIT_CORE, "RLIMIT_CORE"},
    {RLIMIT_RSS, "RLIMIT_RSS"},
    {RLIMIT_NPROC, "RLIMIT_NPROC"},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE"},
    {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
    {RLIMIT_AS, "RLIMIT_AS"},
    {RLIMIT_LOCKS, "RLIMIT_LOCKS"},
    {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"},
    {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"},
    {RLIMIT_NICE, "RLIMIT_NICE"},
    {RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},
    {RLIMIT_RTTIME, "RLIMIT_RTTIME"},
};
static_assert(sizeof(rLimNames) / sizeof(rLimNames[0]) == 16, "16 resource rows");

// Returns the first match, so for values with two names the row order decides: SIGABRT and SIGIOT
// are equal on Linux, and "SIGABRT" wins.
template <size_t N>
const char* lookupName(const name_t (&table)[N], int value) {
	for (const auto& row : table) {
		if (row.value == value) {
			return row.name;
		}
	}
	return nullptr;
}

}  // namespace

const std::string sigName(int signo) {
	if (const char* name = lookupName(sigNames, signo)) {
		return name;
	}
	// Real-time signals have no rows. Where SIGRTMIN is 34, signal 36 becomes "SIG36-RTMIN+2".
	if (signo >= SIGRTMIN) {
		return "SIG" + std::to_string(signo) + "-RTMIN+" + std::to_string(signo - SIGRTMIN);
	}
	return "SIGUNKNOWN(" + std::to_string(signo) + ")";
}

const std::string rLimName(int res) {
	if (const char* name = lookupName(rLimNames, res)) {
		return name;
	}
	return "RLIMITUNKNOWN(" + std::to_string(res) + ")";
}

const std::string timeToStr(time_t t) {
	char timestr[128];
	struct tm tm;
	localtime_r(&t, &tm);
	// strftime() returns 0 when the result doesn't fit and leaves the buffer undefined, so it must
	// not be used then.
	if (strftime(timestr, sizeof(timestr) - 1, "%FT%T%z", &tm) == 0) {
		return "[Time conv error]";
	}
	return timestr;
}

long syscall(long sysno, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3,
    uintptr_t a4, uintptr_t a5) {
	// The leading :: selects the C library's function; without it this would call itself.
	return ::syscall(sysno, a0, a1, a2, a3, a4, a5);
}

long setrlimit(int res, const struct rlimit64& newlim) {
	// Process id 0 means the caller, and the final 0 says that the old limit isn't wanted.
	return util::syscall(__NR_prlimit64, 0, res, (uintptr_t)&newlim, 0);
}

// The result is zeroed first, so it is defined even when the call fails.
long getrlimit(int res, struct rlimit64* curlim) {
	*curlim = {};
	return util::syscall(__NR_prlimit64, 0, res, 0, (uintptr_t)curlim);
}

bool makeRangeCOE(unsigned int first, unsigned int last) {
	if (util::syscall(__NR_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0) {
		return true;
	}
	// A kernel that lacks close_range() reports ENOSYS; this case is returned as false without a
	// log line.
	if (errno != ENOSYS) {
		PLOG_E("close_range(first=%u, last=%u, CLOSE_RANGE_CLOEXEC)", first, last);
	}
	return false;
}

std::thread startThread(std::function<void()> fn) {
	// The new thread inherits the mask in force while it is created.
	struct MaskAll {
		sigset_t old;
		MaskAll() {
			sigset_t all;
			sigfillset(&all);
			pthread_sigmask(SIG_SETMASK, &all, &old);
		}
		~MaskAll() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
	} masked;
	// The thread is created before masked is destroyed, so it starts with signals blocked and the
	// caller gets its old mask back afterwards, even if creation throws.
	return std::thread(std::move(fn));
}

}  // namespace util
