// Small shared functions of the launcher. Everything that waits in the kernel
// repeats on EINTR: signal handlers are installed without SA_RESTART and a
// timer signal arrives every second.
#ifndef TORVIK_UTIL_H
#define TORVIK_UTIL_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace util {

// Owns one descriptor (none when negative) and closes it when it goes out of
// scope or is replaced.
class Fd {
       public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	~Fd() { reset(); }
	Fd(const Fd&) = delete;
	Fd& operator=(const Fd&) = delete;
	int get() const { return fd_; }
	// Gives the descriptor up without closing it.
	int release() {
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1);

       private:
	int fd_;
};

// Reads until len bytes or end of file; the count, or -1 when nothing was read
// before a failure.
ssize_t readFromFd(int fd, void* buf, size_t len);
// Writes all of buf; false on a failure or a write of 0 bytes.
bool writeToFd(int fd, const void* buf, size_t len);
ssize_t readFromFile(const char* fname, void* buf, size_t len);
bool readFromFileToStr(const char* fname, std::string* str);
bool writeBufToFile(const char* filename, const void* buf, size_t len, int open_flags,
    bool log_errors = true);

// One descriptor (none when fd < 0) with a 4-byte zero over a UNIX socket.
bool sendFd(int sock, int fd);
// Receives one such message; received descriptors are close-on-exec.
bool recvMsg(int sock, int32_t* value, int* fd);
int recvFd(int sock);

// Creates the missing directories on the way to the last path component.
bool createDirRecursively(const char* dir);

// One named bit of a flag word, for the tables that turn flags into text.
struct flagName_t {
	uint64_t flag;
	const char* name;
};
// The names of the bits of flags that the table knows, joined by '|', and the
// unknown rest in hexadecimal.
std::string flagsToStr(uint64_t flags, std::span<const flagName_t> names);

std::string StrQuote(const std::string& str);
std::string* StrAppend(std::string* str, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::vector<std::string> strSplit(const std::string str, char delim);
bool isANumber(const char* s);
bool StrEq(const std::string_view& s1, const std::string_view& s2);

uint64_t rnd64();

const std::string sigName(int signo);
const std::string rLimName(int res);
const std::string timeToStr(time_t t);

long syscall(long sysno, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0,
    uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0);
long setrlimit(int res, const struct rlimit64& newlim);
long getrlimit(int res, struct rlimit64* curlim);
// Marks every open descriptor in [first, last] close-on-exec.
bool makeRangeCOE(unsigned int first, unsigned int last);

// Starts a thread with every signal blocked, so that the launcher's handled
// signals are always taken by the main thread.
std::thread startThread(std::function<void()> fn);

}  // namespace util

#endif  // TORVIK_UTIL_H
