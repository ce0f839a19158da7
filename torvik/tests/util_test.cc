/*
 * Tests the util functions against real kernel objects: pipes, socket pairs, temporary files and
 * threads. Descriptor tests use Pipe, whose ends close on reset(), and detect leaks by comparing
 * countOpenFds() before and after a call. Steps that would change the whole test process for good,
 * such as a file size limit, a mount namespace or a seccomp filter, run in a forked child, which
 * reports through its exit status.
 */
#include "util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <string>
#include <vector>

#include "logs.h"
#include "test_util.h"

namespace {

using util::Fd;

// The ends are made without close-on-exec, which later tests rely on when they check that a call
// sets that flag.
struct Pipe {
	Pipe() {
		int fds[2];
		if (pipe(fds) == 0) {
			rd.reset(fds[0]);
			wr.reset(fds[1]);
		}
	}
	Fd rd, wr;
};

bool isDir(const std::string& path) {
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The result includes the "." and ".." entries and the descriptor opendir() itself uses. Only the
// difference between two calls has a meaning.
int countOpenFds() {
	int n = 0;
	DIR* d = opendir("/proc/self/fd");
	while (readdir(d) != nullptr) {
		n++;
	}
	closedir(d);
	return n;
}

TEST(UtilRead, ReadFromFdStopsAtEndOfFile) {
	Pipe p;
	ASSERT_TRUE(util::writeToFd(p.wr.get(), "0123456789", 10));
	// With the write end still open, the read below would wait for more bytes to fill its 64-byte
	// buffer.
	p.wr.reset();
	char buf[64];
	EXPECT_EQ(util::readFromFd(p.rd.get(), buf, sizeof(buf)), 10);
	EXPECT_EQ(std::string(buf, 10), "0123456789");
	EXPECT_EQ(util::readFromFd(p.rd.get(), buf, sizeof(buf)), 0);
}

TEST(UtilRead, ReadFromFdKeepsWhatArrivedBeforeAFailure) {
	Pipe p;
	// The write end stays open, so an empty pipe gives EAGAIN here and not end of file.
	ASSERT_EQ(fcntl(p.rd.get(), F_SETFL, O_NONBLOCK), 0);
	char buf[64];
	errno = 0;
	EXPECT_EQ(util::readFromFd(p.rd.get(), buf, sizeof(buf)), -1);
	EXPECT_EQ(errno, EAGAIN);

	ASSERT_TRUE(util::writeToFd(p.wr.get(), "0123456789", 10));
	// The second read fails with EAGAIN: the ten bytes are still returned.
	EXPECT_EQ(util::readFromFd(p.rd.get(), buf, sizeof(buf)), 10);
}

TEST(UtilWrite, WriteToFd) {
	Pipe p;
	EXPECT_TRUE(util::writeToFd(p.wr.get(), "", 0));
	p.rd.reset();
	// Writing to a pipe without a reader raises SIGPIPE, which would end the test program. When it
	// is ignored, the write fails with EPIPE instead.
	signal(SIGPIPE, SIG_IGN);
	EXPECT_FALSE(util::writeToFd(p.wr.get(), "x", 1));
	signal(SIGPIPE, SIG_DFL);
}

TEST(UtilFile, ReadFromFileToStrReadsEveryPiece) {
	testutil::TempDir dir;
	std::string content;
	// 3000 two-byte lines and a final NUL make 6001 bytes, so neither newlines nor a NUL may end
	// the reading early.
	for (int i = 0; i < 3000; i++) {
		content += std::to_string(i % 10) + "\n";
	}
	content.push_back('\0');
	testutil::writeFile(dir.file("f"), content);

	// The old text must be replaced, not appended to.
	std::string got = "old";
	EXPECT_TRUE(util::readFromFileToStr(dir.file("f").c_str(), &got));
	EXPECT_EQ(got, content);
	EXPECT_FALSE(util::readFromFileToStr(dir.file("missing").c_str(), &got));
}

TEST(UtilFile, ReadFromFile) {
	testutil::TempDir dir;
	testutil::writeFile(dir.file("f"), "abcdef");
	char buf[4];
	EXPECT_EQ(util::readFromFile(dir.file("f").c_str(), buf, sizeof(buf)), 4);
	EXPECT_EQ(std::string(buf, 4), "abcd");
	EXPECT_EQ(util::readFromFile(dir.file("missing").c_str(), buf, sizeof(buf)), -1);
}

// A write past RLIMIT_FSIZE fails part-way (EFBIG) in a child process.
void writeOverFsizeLimit(const std::string& path, int flags, bool* ok) {
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// SIGXFSZ kills the process by default. Ignored, it lets the first write store 4 of the
		// 100 bytes and the next one fail with EFBIG.
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit64 lim = {4, 4};
		util::setrlimit(RLIMIT_FSIZE, lim);
		std::string data(100, 'x');
		_exit(util::writeBufToFile(path.c_str(), data.data(), data.size(), flags, false) ? 0 : 1);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	*ok = WEXITSTATUS(status) == 0;
}

TEST(UtilFile, WriteBufToFileRemovesOnlyAFileItCreated) {
	testutil::TempDir dir;
	bool ok = true;
	writeOverFsizeLimit(dir.file("created"), O_WRONLY | O_CREAT | O_TRUNC, &ok);
	EXPECT_FALSE(ok);
	EXPECT_EQ(access(dir.file("created").c_str(), F_OK), -1);

	// This file was there before the call, so it must survive the failure, with the four bytes
	// that fitted.
	testutil::writeFile(dir.file("existing"), "");
	writeOverFsizeLimit(dir.file("existing"), O_WRONLY, &ok);
	EXPECT_FALSE(ok);
	EXPECT_EQ(testutil::readFile(dir.file("existing")), "xxxx");

	EXPECT_TRUE(util::writeBufToFile(dir.file("new").c_str(), "abc", 3, O_WRONLY | O_CREAT));
	EXPECT_EQ(testutil::readFile(dir.file("new")), "abc");
	struct stat st;
	ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
	// umask() returns the mask that was in force when the file was created. With a mask of 077,
	// for example, the expected mode is 0600.
	EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask(022));
	EXPECT_FALSE(util::writeBufToFile(dir.file("missing/x").c_str(), "abc", 3, O_WRONLY | O_CREAT));
}

// A connected pair of stream sockets: the tests send on a_ and receive on b_.
class UtilFdPassing : public ::testing::Test {
       protected:
	void SetUp() override {
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
		a_.reset(sv[0]);
		b_.reset(sv[1]);
	}

	// Sends fds (any number) with a 4-byte value in one message.
	void sendRaw(const std::vector<int>& fds, int32_t value = 0) {
		struct iovec iov = {&value, sizeof(value)};
		// Room for up to four descriptors. msg_controllen below is set to the part really used.
		char cbuf[CMSG_SPACE(sizeof(int) * 4)] = {};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = cbuf;
		msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
		struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		// CMSG_LEN leaves out the padding at the end that CMSG_SPACE counts. For one descriptor on
		// a 64-bit system these are 20 and 24 bytes.
		c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
		memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
		ASSERT_EQ(sendmsg(a_.get(), &msg, 0), (ssize_t)sizeof(value));
	}

	Fd a_, b_;
};

// Identifies the object behind a descriptor: both ends of one pipe give the same inode, while two
// open pipes differ. 0 means fstat() failed.
ino_t inodeOf(int fd) {
	struct stat st;
	return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST_F(UtilFdPassing, NoDescriptor) {
	ASSERT_TRUE(util::sendFd(a_.get(), -1));
	// Neither start value is a possible result, so the checks prove that both were overwritten.
	int32_t value = -7;
	int fd = 5;
	EXPECT_TRUE(util::recvMsg(b_.get(), &value, &fd));
	EXPECT_EQ(value, 0);
	EXPECT_EQ(fd, -1);

	ASSERT_TRUE(util::sendFd(a_.get(), -1));
	EXPECT_EQ(util::recvFd(b_.get()), -1);
}

TEST_F(UtilFdPassing, OneDescriptorArrivesCloseOnExec) {
	Pipe p;
	ASSERT_TRUE(util::sendFd(a_.get(), p.rd.get()));
	Fd got(util::recvFd(b_.get()));
	ASSERT_GE(got.get(), 0);
	// The received descriptor is a new number for the same pipe, since the original is still open
	// in this process.
	EXPECT_NE(got.get(), p.rd.get());
	EXPECT_EQ(inodeOf(got.get()), inodeOf(p.rd.get()));
	EXPECT_EQ(fcntl(got.get(), F_GETFD), FD_CLOEXEC);
}

TEST_F(UtilFdPassing, SecondDescriptorIsClosed) {
	Pipe p1, p2;
	sendRaw({p1.rd.get(), p2.rd.get()}, 42);
	// Counted after sending, because descriptors in flight take no place in the table. Receiving
	// two and keeping one must then add exactly one.
	int before = countOpenFds();
	int32_t value = 0;
	int fd = -1;
	ASSERT_TRUE(util::recvMsg(b_.get(), &value, &fd));
	Fd got(fd);
	EXPECT_EQ(value, 42);
	EXPECT_EQ(inodeOf(got.get()), inodeOf(p1.rd.get()));
	EXPECT_EQ(countOpenFds(), before + 1);
}

TEST_F(UtilFdPassing, WithoutAPlaceEveryDescriptorIsClosed) {
	Pipe p;
	sendRaw({p.rd.get(), p.wr.get()});
	int before = countOpenFds();
	// The caller asks for neither value nor descriptor, so both received descriptors have to be
	// closed inside the call.
	EXPECT_TRUE(util::recvMsg(b_.get(), nullptr, nullptr));
	EXPECT_EQ(countOpenFds(), before);
}

TEST_F(UtilFdPassing, PeerClosed) {
	a_.reset();
	EXPECT_FALSE(util::recvMsg(b_.get(), nullptr, nullptr));
	EXPECT_EQ(util::recvFd(b_.get()), -1);
}

TEST(UtilDirs, CreateDirRecursively) {
	testutil::TempDir dir;
	const std::string d = dir.path();

	// Without a trailing slash the last component is taken as a file name: a and b are made, c is
	// not. With the slash, as in the next case, the whole path is made.
	EXPECT_TRUE(util::createDirRecursively((d + "/a/b/c").c_str()));
	EXPECT_TRUE(isDir(d + "/a/b"));
	EXPECT_FALSE(isDir(d + "/a/b/c"));

	EXPECT_TRUE(util::createDirRecursively((d + "/t/u/v/").c_str()));
	EXPECT_TRUE(isDir(d + "/t/u/v"));

	// Repeated slashes, at the start or inside, count as one.
	EXPECT_TRUE(util::createDirRecursively(("/" + d + "//x//y").c_str()));
	EXPECT_TRUE(isDir(d + "/x"));
	EXPECT_FALSE(isDir(d + "/x/y"));

	EXPECT_FALSE(util::createDirRecursively("relative/a/b"));
	EXPECT_FALSE(isDir("relative"));

	testutil::writeFile(d + "/file", "");
	errno = 0;
	EXPECT_FALSE(util::createDirRecursively((d + "/file/a/b").c_str()));
	EXPECT_EQ(errno, ENOTDIR);

	// The last component would not be created anyway, but the path is longer than PATH_MAX, which
	// is 4096 on Linux.
	EXPECT_FALSE(util::createDirRecursively((d + "/" + std::string(4096, 'a')).c_str()));
}

TEST(UtilDirs, CreateDirRecursivelyOnAReadOnlyFileSystem) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root for a private mount namespace";
	}
	testutil::TempDir dir;
	const std::string d = dir.path();
	// unshare() acts on the calling process, so a child does it. Exit codes 10, 11 and 12 tell
	// whether the setup, the existing path or the new path went wrong.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// A private mount namespace, so the tmpfs is seen by nobody else.
		if (unshare(CLONE_NEWNS) == -1 || mount("", "/", nullptr, MS_PRIVATE | MS_REC, nullptr) == -1 ||
		    mount("tmpfs", d.c_str(), "tmpfs", 0, "size=1m") == -1 ||
		    mkdir((d + "/a").c_str(), 0755) == -1 || mkdir((d + "/a/b").c_str(), 0755) == -1 ||
		    mount("", d.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == -1) {
			_exit(10);
		}
		// a and b already exist and c is not created, so nothing has to be written and the call
		// succeeds.
		if (!util::createDirRecursively((d + "/a/b/c").c_str())) {
			_exit(11);
		}
		errno = 0;
		// Here the directory "new" would have to be made, and the reason for the failure must
		// reach the caller in errno.
		if (util::createDirRecursively((d + "/a/new/c").c_str()) || errno != EROFS) {
			_exit(12);
		}
		_exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UtilStrings, StrQuote) {
	// Without the C++ escapes, it's a\b becomes 'it\'s a\\b': quote and backslash each get a
	// backslash in front.
	EXPECT_EQ(util::StrQuote("it's a\\b"), "'it\\'s a\\\\b'");
	EXPECT_EQ(util::StrQuote(""), "''");
}

TEST(UtilStrings, StrAppend) {
	std::string s = "a";
	EXPECT_EQ(util::StrAppend(&s, "-%d-%s", 5, "x"), &s);
	EXPECT_EQ(s, "a-5-x");
}

// A delimiter at the end adds no empty piece, while a leading or doubled one does. Empty input
// gives no pieces at all, not one empty piece.
TEST(UtilStrings, StrSplit) {
	struct {
		std::string in;
		char delim;
		std::vector<std::string> want;
	} cases[] = {
	    {"a:b", ':', {"a", "b"}},
	    {"a::b", ':', {"a", "", "b"}},
	    {"a:b:", ':', {"a", "b"}},
	    {":a", ':', {"", "a"}},
	    {"", ':', {}},
	    {"line1\n\nline3\n", '\n', {"line1", "", "line3"}},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(util::strSplit(c.in, c.delim), c.want) << c.in;
	}
}

// The accepted cases include the empty string and a lone "x", so a true result does not promise
// that the text can be converted.
TEST(UtilStrings, IsANumber) {
	for (const char* yes : {"1000", "0x10", "", "x"}) {
		EXPECT_TRUE(util::isANumber(yes)) << yes;
	}
	for (const char* no : {"0x1f", "-1", "root", "12 ", "0X10"}) {
		EXPECT_FALSE(util::isANumber(no)) << no;
	}
}

TEST(UtilStrings, StrEq) {
	EXPECT_TRUE(util::StrEq("abc", "abc"));
	EXPECT_FALSE(util::StrEq("abc", "abcd"));
	// The views carry their length, so the comparison must go on past the NUL and find the
	// differing last byte.
	EXPECT_FALSE(util::StrEq(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(UtilNames, SigName) {
	EXPECT_EQ(util::sigName(9), "SIGKILL");
	EXPECT_EQ(util::sigName(6), "SIGABRT");
	EXPECT_EQ(util::sigName(31), "SIGSYS");
	EXPECT_EQ(util::sigName(0), "SIGUNKNOWN(0)");
	EXPECT_EQ(util::sigName(-3), "SIGUNKNOWN(-3)");
	// 32 lies below SIGRTMIN, since the C library keeps the first real-time signals for itself.
	// SIGRTMIN is a run-time value, so the names below are built from it; with 34 the first is
	// "SIG34-RTMIN+0".
	EXPECT_EQ(util::sigName(32), "SIGUNKNOWN(32)");
	EXPECT_EQ(util::sigName(SIGRTMIN), "SIG" + std::to_string(SIGRTMIN) + "-RTMIN+0");
	EXPECT_EQ(util::sigName(SIGRTMIN + 2), "SIG" + std::to_string(SIGRTMIN + 2) + "-RTMIN+2");
}

TEST(UtilNames, RLimName) {
	EXPECT_EQ(util::rLimName(7), "RLIMIT_NOFILE");
	EXPECT_EQ(util::rLimName(0), "RLIMIT_CPU");
	EXPECT_EQ(util::rLimName(15), "RLIMIT_RTTIME");
	// 15 is the highest resource number Linux defines, so 16 tests the first one without a name.
	EXPECT_EQ(util::rLimName(16), "RLIMITUNKNOWN(16)");
}

TEST(UtilNames, TimeToStr) {
	// The expected strings depend on the time zone, and tzset() makes the new TZ take effect.
	setenv("TZ", "UTC", 1);
	tzset();
	EXPECT_EQ(util::timeToStr(0), "1970-01-01T00:00:00+0000");
	EXPECT_EQ(util::timeToStr(1700000000), "2023-11-14T22:13:20+0000");
}

TEST(UtilRandom, EachThreadHasItsOwnSequence) {
	uint64_t main1 = util::rnd64();
	uint64_t main2 = util::rnd64();
	EXPECT_NE(main1, main2);
	uint64_t other1 = 0;
	// join() returns after the thread has stored its value, so other1 can be read without a lock.
	std::thread([&other1] { other1 = util::rnd64(); }).join();
	// A thread sharing the main thread's state would continue its sequence.
	EXPECT_NE(other1, main2 * 6364136223846793005ULL + 1442695040888963407ULL);
	EXPECT_NE(other1, main1);
}

TEST(UtilLimits, GetAndSetRlimit) {
	struct rlimit64 lim;
	ASSERT_EQ(util::getrlimit(RLIMIT_NOFILE, &lim), 0);
	// Only the soft limit is lowered. A lowered hard limit could not be raised again without
	// privilege, and the restore below would fail.
	struct rlimit64 lower = {lim.rlim_cur - 1, lim.rlim_max};
	ASSERT_EQ(util::setrlimit(RLIMIT_NOFILE, lower), 0);
	struct rlimit64 now;
	ASSERT_EQ(util::getrlimit(RLIMIT_NOFILE, &now), 0);
	EXPECT_EQ(now.rlim_cur, lim.rlim_cur - 1);
	EXPECT_EQ(util::setrlimit(RLIMIT_NOFILE, lim), 0);
	EXPECT_EQ(util::getrlimit(RLIMIT_NOFILE + 1000, &now), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST(UtilFds, MakeRangeCOE) {
	Pipe p;
	ASSERT_EQ(fcntl(p.rd.get(), F_GETFD), 0);
	ASSERT_EQ(fcntl(p.wr.get(), F_GETFD), 0);
	unsigned lo = std::min(p.rd.get(), p.wr.get());
	unsigned hi = std::max(p.rd.get(), p.wr.get());
	// A range of one descriptor must leave hi alone. ~0U then extends the range to the highest
	// possible number, and a range whose first number is above its last is refused.
	EXPECT_TRUE(util::makeRangeCOE(lo, lo));
	EXPECT_EQ(fcntl(lo, F_GETFD), FD_CLOEXEC);
	EXPECT_EQ(fcntl(hi, F_GETFD), 0);
	EXPECT_TRUE(util::makeRangeCOE(lo, ~0U));
	EXPECT_EQ(fcntl(hi, F_GETFD), FD_CLOEXEC);
	EXPECT_FALSE(util::makeRangeCOE(hi, lo));
}

// In a child whose close_range fails with errnum: whether makeRangeCOE
// succeeded (exit 1) and whether it logged (exit 2), or 0 for neither.
int makeRangeCOEFailingWith(int errnum, const std::string& log) {
	pid_t pid = fork();
	if (pid == 0) {
		// The filter loads the system call number. For close_range the jump goes on to the next
		// statement, which returns errnum; for others it skips one statement and allows the call.
		struct sock_filter prog[] = {
		    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
		    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t)errnum),
		    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		};
		struct sock_fprog fprog = {sizeof(prog) / sizeof(prog[0]), prog};
		// Without privilege, a filter can be installed only after no_new_privs is set. Neither can
		// be undone, hence the child.
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
		    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == -1) {
			_exit(10);
		}
		logs::logFile(log, STDERR_FILENO);
		bool ok = util::makeRangeCOE(3, ~0U);
		// The two answers are separate bits: a failure that was logged gives 0 | 2 = 2, a quiet
		// one gives 0. Exit code 10 means the filter was not installed.
		_exit((ok ? 1 : 0) | (testutil::readFile(log).empty() ? 0 : 2));
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UtilFds, MakeRangeCOEFailures) {
	testutil::TempDir dir;
	// A kernel without the call: quietly false, the caller falls back.
	EXPECT_EQ(makeRangeCOEFailingWith(ENOSYS, dir.file("enosys")), 0);
	EXPECT_EQ(makeRangeCOEFailingWith(EPERM, dir.file("eperm")), 2);
	EXPECT_NE(testutil::readFile(dir.file("eperm"))
	              .find("close_range(first=3, last=4294967295, CLOSE_RANGE_CLOEXEC): Operation not permitted"),
	    std::string::npos);
}

TEST(UtilThreads, StartedThreadBlocksTheHandledSignals) {
	sigset_t before;
	pthread_sigmask(SIG_SETMASK, nullptr, &before);
	sigset_t in_thread;
	sigemptyset(&in_thread);
	// The thread stores its own mask, and join() makes sure that is done before the mask is
	// examined.
	util::startThread([&in_thread] { pthread_sigmask(SIG_SETMASK, nullptr, &in_thread); }).join();
	for (int sig : {SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGCHLD, SIGTERM, SIGTTIN, SIGTTOU, SIGPIPE}) {
		EXPECT_EQ(sigismember(&in_thread, sig), 1) << sig;
	}
	// A thread inherits the mask of its creator, so blocking could leak into the caller. Its mask
	// must be the same as before for the two signals compared.
	sigset_t after;
	pthread_sigmask(SIG_SETMASK, nullptr, &after);
	EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
	EXPECT_EQ(sigismember(&after, SIGALRM), sigismember(&before, SIGALRM));
}

}  // namespace
