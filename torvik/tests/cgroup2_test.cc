// Cgroup v2: detection by file-system magic, the root group preparation and
// the per-jail group, on a prepared tree that records every write, and the
// failure path on this machine's real unified hierarchy, which lacks the
// memory, pids and cpu controllers.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cgroup2.h"
#include "cgroup_test_util.h"
#include "logs.h"
#include "test_util.h"
#include "torvik.h"
#include "util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char kUnified[] = "/sys/fs/cgroup/unified";
constexpr pid_t kPid = 777;

// Gives each test its own log file and a plain directory posing as the cgroup mount. Nothing in
// that directory acts like a kernel control file, so a test must create the files it expects the
// launcher to find.
class Cgroup2Test : public ::testing::Test {
       protected:
	void SetUp() override {
		logs::setLogLevel(logs::DEBUG);
		logs::logFile(dir_.file("log"), STDERR_FILENO);
		tvk_.cfg.set_cgroupv2_mount(root_.path());
	}
	void TearDown() override {
		logs::logFile("", STDERR_FILENO);
		if (ctl_fd_ >= 0) {
			close(ctl_fd_);
		}
	}
	std::string log() const { return testutil::readFile(dir_.file("log")); }

	// The root's cgroup.subtree_control as a pipe: the first 63 bytes are
	// what the launcher reads, everything written later stays readable in
	// order.
	void prepareSubtreeControl(std::string listed) {
		std::string path = root_.file("cgroup.subtree_control");
		ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
		// Opening the FIFO for both reading and writing succeeds without a peer and keeps it from
		// reporting end of file. O_NONBLOCK lets subtreeWrites stop at an empty pipe instead of
		// hanging.
		ctl_fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(ctl_fd_, 0);
		// Blanks separate controller names, so the padding adds no word to the list. A list longer
		// than 63 characters would be cut here.
		listed.resize(63, ' ');
		ASSERT_EQ(write(ctl_fd_, listed.data(), listed.size()), 63);
	}
	// Everything written to cgroup.subtree_control since it was read.
	std::string subtreeWrites() {
		std::string out;
		char buf[256];
		// An empty pipe makes read return -1 with EAGAIN, which ends the loop. Separate writes run
		// together, so three of them read back as "+memory+pids+cpu".
		for (ssize_t n; (n = read(ctl_fd_, buf, sizeof(buf))) > 0;) {
			out.append(buf, n);
		}
		return out;
	}

	testutil::TempDir dir_;
	testutil::TempDir root_;
	tvk_t tvk_;
	// Stays -1 in tests that do not use the FIFO; TearDown and the case loop close it only from 0
	// up.
	int ctl_fd_ = -1;
};

// The return value tells whether statfs worked, while use_cgroupv2 carries the answer. A mount of
// another type is therefore a successful detection with the answer false.
TEST_F(Cgroup2Test, DetectionByFileSystemMagic) {
	struct statfs sf;
	if (statfs(kUnified, &sf) == 0 && (unsigned int)sf.f_type == 0x63677270) {
		tvk_.cfg.set_cgroupv2_mount(kUnified);
		EXPECT_TRUE(cgroup2::detectCgroupv2(&tvk_));
		EXPECT_TRUE(tvk_.cfg.use_cgroupv2());
	}

	// The v1 hierarchies' tmpfs is no cgroup v2.
	tvk_.cfg.set_cgroupv2_mount("/sys/fs/cgroup");
	// Preset to the opposite of the expected answer, so that the check below proves the detection
	// overwrote it.
	tvk_.cfg.set_use_cgroupv2(true);
	EXPECT_TRUE(cgroup2::detectCgroupv2(&tvk_));
	EXPECT_FALSE(tvk_.cfg.use_cgroupv2());

	tvk_.cfg.set_cgroupv2_mount(root_.file("missing"));
	tvk_.cfg.set_use_cgroupv2(true);
	EXPECT_FALSE(cgroup2::detectCgroupv2(&tvk_));
	EXPECT_FALSE(tvk_.cfg.use_cgroupv2());
	// The field must be explicitly set to false even after a failed statfs, not merely left unset.
	EXPECT_TRUE(tvk_.cfg.has_use_cgroupv2());
	EXPECT_THAT(log(), HasSubstr("statfs " + root_.file("missing") + " failed with 2"));
}

// The defaults mean "no limit". Swap needs -1 for that, since 0 is a real limit which forbids
// swap; for the other fields 0 is free to mean unset.
struct Limits {
	uint64_t mem = 0;
	uint64_t memsw = 0;
	int64_t swap = -1;
	uint64_t pids = 0;
	uint32_t cpu = 0;
};

// Sets every field, including the unset ones, because the table loops reuse one tvk_ and a limit
// of an earlier row would otherwise carry over.
void applyLimits(tvk_t* tvk, const Limits& l) {
	tvk->cfg.set_cgroup_mem_max(l.mem);
	tvk->cfg.set_cgroup_mem_memsw_max(l.memsw);
	tvk->cfg.set_cgroup_mem_swap_max(l.swap);
	tvk->cfg.set_cgroup_pids_max(l.pids);
	tvk->cfg.set_cgroup_cpu_ms_per_sec(l.cpu);
}

TEST_F(Cgroup2Test, SetupEnablesTheNeededControllers) {
	struct Case {
		const char* name;
		Limits limits;
		const char* listed;
		const char* writes;
	};
	// One missing controller makes setup write all the needed ones, not just the missing one: with
	// "memory pids" listed and cpu needed too, it writes +memory, +pids and +cpu. When all are
	// listed it writes nothing. In the last row memsw minus mem is 1 MiB - 2 MiB, a negative swap
	// value, yet memory is still needed.
	const Case cases[] = {
	    {"no limits", {}, "", ""},
	    {"all listed", {.mem = 1 << 20, .pids = 5, .cpu = 100}, "cpuset cpu io memory pids", ""},
	    // "cpuset" and "iomemory" name other controllers.
	    {"whole words only", {.cpu = 100}, "cpuset io memory pids", "+cpu"},
	    {"prefix is no match", {.mem = 1 << 20}, "hugetlb memoryx", "+memory"},
	    {"every needed one, in order", {.mem = 1 << 20, .pids = 5, .cpu = 100}, "memory pids",
		"+memory+pids+cpu"},
	    {"swap limit alone needs memory", {.swap = 0}, "", "+memory"},
	    {"memsw alone needs memory", {.memsw = 1 << 20}, "pids", "+memory"},
	    {"negative swap with a memory limit", {.mem = 2 << 20, .memsw = 1 << 20}, "", "+memory"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		// mkfifo fails on an existing path, so the FIFO of the previous row has to go first. A new
		// one also keeps unread bytes of that row out of this one.
		unlink(root_.file("cgroup.subtree_control").c_str());
		if (ctl_fd_ >= 0) {
			close(ctl_fd_);
		}
		prepareSubtreeControl(c.listed);
		applyLimits(&tvk_, c.limits);
		EXPECT_TRUE(cgroup2::setup(&tvk_));
		EXPECT_EQ(subtreeWrites(), c.writes);
	}
}

TEST_F(Cgroup2Test, SetupFailures) {
	// A limit is needed to make setup look at the root at all; the file it then wants to read does
	// not exist yet.
	tvk_.cfg.set_cgroup_pids_max(5);
	EXPECT_FALSE(cgroup2::setup(&tvk_));
	EXPECT_THAT(log(), HasSubstr("cgroupv2 setup: Could not read root subtree_control"));

	// The real hierarchy has no pids controller: the kernel refuses it.
	struct statfs sf;
	if (statfs(kUnified, &sf) != 0 || (unsigned int)sf.f_type != 0x63677270) {
		GTEST_SKIP() << kUnified << " is no cgroup v2";
	}
	std::string before;
	ASSERT_TRUE(util::readFromFileToStr("/sys/fs/cgroup/unified/cgroup.subtree_control", &before));
	// With the controller available, the call below could succeed and change the machine's real
	// root group, so the test stops before it.
	if (before.find("pids") != std::string::npos) {
		GTEST_SKIP() << "the pids controller is available here";
	}
	tvk_.cfg.set_cgroupv2_mount(kUnified);
	EXPECT_FALSE(cgroup2::setup(&tvk_));
	EXPECT_THAT(log(), HasSubstr("Could not apply '+pids' to cgroup.subtree_control in "
				     "'/sys/fs/cgroup/unified'. torvik MUST be run from root"));
}

// Stops every write(2) of len bytes in this thread and its later threads;
// answers the n-th with replies[n] (a negative errno), or lets it through
// once the replies run out. The count of writes stopped, or -1.
class WriteStopper {
       public:
	// A seccomp filter sees only the system call's arguments, not the text behind the buffer
	// pointer, so a write is recognized by its length. Each failed comparison jumps to the final
	// ALLOW: from the architecture check that is 5 instructions ahead, from the call number 3 and
	// from the length 1.
	WriteStopper(size_t len, std::vector<int> replies) : replies_(std::move(replies)) {
		struct sock_filter f[] = {
		    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
		    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
		    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
		    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)len, 0, 1),
		    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
		    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		};
		struct sock_fprog prog = {sizeof(f) / sizeof(f[0]), f};
		// Without this flag an unprivileged process may not install a filter. An early return
		// leaves listener_ at -1, which finish reports as -1.
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) {
			return;
		}
		// The filter cannot be removed again, so this belongs in a process that is about to end.
		// The answering thread is started afterwards and inherits it: a write of len bytes made
		// there would wait for an answer from itself.
		listener_ = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
		    SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
		if (listener_ >= 0) {
			answerer_ = std::thread([this] { answer(); });
		}
	}
	// Ends the answering thread; the writes stopped, or -1.
	int finish() {
		if (listener_ < 0) {
			return -1;
		}
		done_ = true;
		answerer_.join();
		close(listener_);
		return stopped_;
	}

       private:
	void answer() {
		while (!done_) {
			struct pollfd p = {listener_, POLLIN, 0};
			// The timeout of 20 ms bounds how long finish waits: without it the thread would block
			// for a next write that may never come and would not notice done_.
			if (poll(&p, 1, 20) != 1) {
				continue;
			}
			// The kernel refuses a receive buffer that is not zeroed, so it is cleared anew for
			// each request.
			struct seccomp_notif req = {};
			if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &req) == -1) {
				continue;
			}
			struct seccomp_notif_resp resp = {};
			resp.id = req.id;
			// An error reply makes the write fail without reaching the file; CONTINUE lets the
			// kernel carry it out. With the single reply -EBUSY the first write fails and the
			// second one lands.
			if ((size_t)stopped_ < replies_.size()) {
				resp.error = replies_[stopped_];
			} else {
				resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
			}
			stopped_++;
			ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
		}
	}

	std::vector<int> replies_;
	int listener_ = -1;
	// Both the index of the next reply and the final count; only the answering thread changes it,
	// and finish reads it after the join.
	int stopped_ = 0;
	std::atomic<bool> done_ = false;
	std::thread answerer_;
};

// A busy root group: the kernel refuses the first enabling write with
// EBUSY, the launcher moves itself into a child group and tries once more.
TEST_F(Cgroup2Test, BusyRootMovesTheLauncherOnce) {
	struct Case {
		const char* name;
		std::vector<int> replies;  // to the writes of "+memory"
		bool self_procs;           // the launcher's own group can be joined
		bool ok;
		int writes;  // "+memory" writes attempted
		const char* subtree;
		const char* self_joined;  // what its cgroup.procs got, or nullptr: no group
		const char* message;
	};
	// The "0" in cgroup.procs stands for the writing process itself. In the last row the group is
	// expected but its cgroup.procs is not, so the move fails and no second "+memory" is tried.
	const Case cases[] = {
	    {"busy, then enabled", {-EBUSY}, true, true, 2, "+memory", "0",
		"Enable cgroup.subtree_control +'memory' to '"},
	    {"busy twice", {-EBUSY, -EBUSY}, true, false, 2, "", "0",
		"Could not apply '+memory' to cgroup.subtree_control in '"},
	    {"other errors do not move", {-EACCES}, false, false, 1, "", nullptr,
		"Could not apply '+memory' to cgroup.subtree_control in '"},
	    {"the move fails", {-EBUSY}, false, false, 1, "", "",
		"Could not update cgroup.procs"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		testutil::TempDir root;
		tvk_.cfg.set_cgroupv2_mount(root.path());
		tvk_.cfg.set_cgroup_mem_max(1 << 20);
		testutil::writeFile(root.file("cgroup.subtree_control"), "");
		// The group's name contains the child's pid, known only after the fork. The pipe holds the
		// child back until the parent has prepared that directory.
		int go[2];
		ASSERT_EQ(pipe(go), 0);
		pid_t pid = fork();
		if (pid == 0) {
			// With its own copy of the write end closed, the child reads end of file if the parent
			// ends early, rather than waiting forever.
			close(go[1]);
			char g;
			if (read(go[0], &g, 1) != 1) {
				_exit(90);
			}
			WriteStopper stop(strlen("+memory"), c.replies);
			bool ok = cgroup2::setup(&tvk_);
			int writes = stop.finish();
			_exit(writes < 0 ? 91 : (ok ? 10 : 0) + writes);
		}
		close(go[0]);
		const std::string self = root.file("TORVIK_SELF." + std::to_string(pid));
		// On a real hierarchy the kernel fills a new group with control files; a plain directory
		// stays empty. Making the group beforehand supplies cgroup.procs, and setup accepts a
		// directory that already exists.
		if (c.self_procs) {
			ASSERT_EQ(mkdir(self.c_str(), 0700), 0);
			testutil::writeFile(self + "/cgroup.procs", "");
		}
		ASSERT_EQ(write(go[1], "G", 1), 1);
		close(go[1]);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_EQ(testutil::exitCode(status), (c.ok ? 10 : 0) + c.writes);
		EXPECT_EQ(testutil::readFile(root.file("cgroup.subtree_control")), c.subtree);
		if (c.self_joined == nullptr) {
			EXPECT_EQ(access(self.c_str(), F_OK), -1);
		} else {
			EXPECT_EQ(access(self.c_str(), F_OK), 0);
			if (c.self_procs) {
				EXPECT_EQ(testutil::readFile(self + "/cgroup.procs"), c.self_joined);
			}
		}
		EXPECT_THAT(log(), HasSubstr(c.message));
		// The log grows over all rows, but the pid in this path ties the line to the current
		// child.
		const std::string moving = "torvik is moving itself to a new child cgroup: " + self + "\n";
		EXPECT_EQ(log().find(moving) != std::string::npos, c.self_joined != nullptr);
	}
}

TEST_F(Cgroup2Test, JailGroupWritesInOrder) {
	struct Case {
		const char* name;
		Limits limits;
		std::vector<std::string> order;
		std::vector<std::pair<std::string, std::string>> contents;
	};
	// The swap limit is memsw minus mem: 100 - 40 gives 60. With 30 - 40 the result is negative,
	// and no swap limit is written even though swap asks for 5. The cpu quota is in microseconds
	// per period of 1000000, so 500 ms become 500000. An empty expected text means that the file
	// was left unwritten.
	const Case cases[] = {
	    {"memory only", {.mem = 64 << 20}, {"cgroup.procs", "memory.max"},
		{{"cgroup.procs", "777"}, {"memory.max", "67108864"}, {"memory.swap.max", ""}}},
	    {"swap 0 alone", {.swap = 0}, {"cgroup.procs", "memory.swap.max"},
		{{"memory.max", ""}, {"memory.swap.max", "0"}}},
	    {"memsw minus mem", {.mem = 40, .memsw = 100}, {"cgroup.procs", "memory.max", "memory.swap.max"},
		{{"memory.max", "40"}, {"memory.swap.max", "60"}}},
	    {"memsw alone", {.memsw = 100}, {"cgroup.procs", "memory.swap.max"},
		{{"memory.max", ""}, {"memory.swap.max", "100"}}},
	    {"memsw below mem: no swap limit", {.mem = 40, .memsw = 30, .swap = 5},
		{"cgroup.procs", "memory.max"}, {{"memory.max", "40"}, {"memory.swap.max", ""}}},
	    {"every block joins before its limits", {.mem = 4096, .pids = 10, .cpu = 500},
		{"cgroup.procs", "memory.max", "cgroup.procs", "pids.max", "cgroup.procs", "cpu.max"},
		{{"cgroup.procs", "777"}, {"pids.max", "10"}, {"cpu.max", "500000 1000000"}}},
	    {"cpu over one second", {.cpu = 2000}, {"cgroup.procs", "cpu.max"},
		{{"cpu.max", "2000000 1000000"}}},
	    // 5000 s per second is 5e9 microseconds: past 32 bits.
	    {"cpu quota in 64 bits", {.cpu = 5000000}, {"cgroup.procs", "cpu.max"},
		{{"cpu.max", "5000000000 1000000"}}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		testutil::TempDir root;
		tvk_.cfg.set_cgroupv2_mount(root.path());
		std::string group = root.file("TORVIK.777");
		// The group and its files exist beforehand because a plain directory would not get them
		// from mkdir.
		ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
		for (const char* f :
		    {"cgroup.procs", "memory.max", "memory.swap.max", "pids.max", "cpu.max"}) {
			testutil::writeFile(group + "/" + f, "");
		}
		// Starts after the files are in place, so the names it collects are those of the
		// launcher's writes.
		cgtest::WriteOrder order(group);
		applyLimits(&tvk_, c.limits);
		EXPECT_TRUE(cgroup2::initNsFromParent(&tvk_, kPid));
		EXPECT_THAT(order.names(), ElementsAreArray(c.order));
		for (const auto& [file, text] : c.contents) {
			// The pid is written once per block, three times in the longest row, but each write
			// starts at the beginning of the file, so the text remains "777".
			EXPECT_EQ(testutil::readFile(group + "/" + file), text) << file;
		}
	}
	EXPECT_THAT(log(), HasSubstr("Setting 'cpu.max' to '500000 1000000'"));
}

TEST_F(Cgroup2Test, NoLimitsNoGroup) {
	EXPECT_TRUE(cgroup2::initNsFromParent(&tvk_, kPid));
	EXPECT_EQ(access(root_.file("TORVIK.777").c_str(), F_OK), -1);

	// Without limits the removal leaves even an existing directory alone.
	ASSERT_EQ(mkdir(root_.file("TORVIK.777").c_str(), 0700), 0);
	cgroup2::finishFromParent(&tvk_, kPid);
	EXPECT_EQ(access(root_.file("TORVIK.777").c_str(), F_OK), 0);
	// A swap limit of 0 counts as a limit, so the same call now does remove the directory.
	tvk_.cfg.set_cgroup_mem_swap_max(0);
	cgroup2::finishFromParent(&tvk_, kPid);
	EXPECT_EQ(access(root_.file("TORVIK.777").c_str(), F_OK), -1);
	EXPECT_THAT(log(), HasSubstr("Remove '" + root_.file("TORVIK.777") + "'"));
}

TEST_F(Cgroup2Test, MissingControlFileFailsTheFirstBlock) {
	// A fresh directory on a plain file system has no cgroup.procs.
	tvk_.cfg.set_cgroup_pids_max(3);
	// Joining comes first, so the missing cgroup.procs is reported and pids.max is never reached.
	EXPECT_FALSE(cgroup2::initNsFromParent(&tvk_, kPid));
	EXPECT_THAT(log(), HasSubstr("Could not update cgroup.procs"));
	// The directory was made, and the removal takes it away.
	EXPECT_EQ(access(root_.file("TORVIK.777").c_str(), F_OK), 0);
	// The removal works from the configured limits and the pid, not from whether the set-up
	// succeeded, so it also clears up after a failed one.
	cgroup2::finishFromParent(&tvk_, kPid);
	EXPECT_EQ(access(root_.file("TORVIK.777").c_str(), F_OK), -1);

	// A missing mount point fails at mkdir.
	tvk_.cfg.set_cgroupv2_mount(root_.file("missing"));
	EXPECT_FALSE(cgroup2::initNsFromParent(&tvk_, kPid));
	EXPECT_THAT(log(), HasSubstr("mkdir('" + root_.file("missing") + "/TORVIK.777', 0700) failed"));
	cgroup2::finishFromParent(&tvk_, kPid);
	EXPECT_THAT(log(), HasSubstr("rmdir('" + root_.file("missing") + "/TORVIK.777') failed"));
}

TEST_F(Cgroup2Test, RealHierarchyWithoutTheControllerFails) {
	struct statfs sf;
	if (statfs(kUnified, &sf) != 0 || (unsigned int)sf.f_type != 0x63677270) {
		GTEST_SKIP() << kUnified << " is no cgroup v2";
	}
	// A live process is needed here, since the kernel accepts only an existing pid in
	// cgroup.procs.
	cgtest::Held child([] {
		pause();
		return 0;
	});
	tvk_.cfg.set_cgroupv2_mount(kUnified);
	tvk_.cfg.set_cgroup_pids_max(3);
	const std::string group = std::string(kUnified) + "/TORVIK." + std::to_string(child.pid());

	EXPECT_FALSE(cgroup2::initNsFromParent(&tvk_, child.pid()));
	// The process did join the group; only the limit file is missing.
	std::string procs;
	ASSERT_TRUE(util::readFromFileToStr((group + "/cgroup.procs").c_str(), &procs));
	EXPECT_EQ(procs, std::to_string(child.pid()) + "\n");
	EXPECT_THAT(log(), HasSubstr("Could not update pids.max"));

	// A group with a live member cannot be removed, so the process has to end before the rmdir.
	child.kill9();
	cgroup2::finishFromParent(&tvk_, child.pid());
	EXPECT_EQ(access(group.c_str(), F_OK), -1);
	// Tells a removed group from one that merely could not be accessed.
	EXPECT_EQ(errno, ENOENT);
}

// End-to-end: the launcher's start-up and launch with cgroup v2.
class Cgroup2Launcher : public Cgroup2Test {
       protected:
	// The jail mounts the host's root writable, so the marker that touch creates is visible
	// outside. Its existence shows whether the jailed program ran.
	std::vector<std::string> cmd(const std::vector<std::string>& opts, const std::string& marker) {
		testutil::writeFile(jail_,
		    "mount { src: \"/\" dst: \"/\" is_bind: true rw: true is_dir: true }\n"
		    "disable_rl: true\n");
		std::vector<std::string> argv = {TORVIK_BIN, "-v", "-C", jail_, "-M", "o"};
		argv.insert(argv.end(), opts.begin(), opts.end());
		argv.insert(argv.end(), {"--", "/usr/bin/touch", marker});
		return argv;
	}
	const std::string jail_ = dir_.file("jail.cfg");
	const std::string marker_ = dir_.file("ran");
};

// The failing step is setup at start-up, before a launch, so the launcher ends with 255 and the
// marker is never made.
TEST_F(Cgroup2Launcher, ControllerMissingAtStartUpEndsTheLauncher) {
	struct statfs sf;
	if (statfs(kUnified, &sf) != 0 || (unsigned int)sf.f_type != 0x63677270) {
		GTEST_SKIP() << kUnified << " is no cgroup v2";
	}
	testutil::Child torvik(cmd({"--detect_cgroupv2", "--cgroupv2_mount", kUnified,
				       "--cgroup_pids_max", "5"},
	    marker_));
	EXPECT_EQ(testutil::exitCode(torvik.wait()), 255);
	EXPECT_THAT(torvik.err(), HasSubstr("Detected cgroups version: 2"));
	EXPECT_THAT(torvik.err(), HasSubstr("Could not apply '+pids' to cgroup.subtree_control"));
	EXPECT_THAT(torvik.err(), HasSubstr("Couldn't setup parent cgroup (cgroupv2)"));
	EXPECT_THAT(torvik.err(), Not(HasSubstr("Returning with")));
	EXPECT_EQ(access(marker_.c_str(), F_OK), -1);
}

TEST_F(Cgroup2Launcher, FailedJailGroupEndsTheLauncher) {
	// The root lists the controllers, but its per-jail group has no files.
	testutil::writeFile(root_.file("cgroup.subtree_control"), "cpu memory pids\n");
	testutil::Child torvik(cmd({"--use_cgroupv2", "--cgroupv2_mount", root_.path(),
				       "--cgroup_pids_max", "5"},
	    marker_));
	EXPECT_EQ(testutil::exitCode(torvik.wait()), 255);
	EXPECT_THAT(torvik.err(), HasSubstr("Could not update cgroup.procs"));
	EXPECT_THAT(torvik.err(), HasSubstr("Couldn't initialize cgroup 2 user namespace for pid="));
	EXPECT_EQ(access(marker_.c_str(), F_OK), -1);
	EXPECT_EQ(testutil::readFile(root_.file("cgroup.subtree_control")), "cpu memory pids\n");
}

// The mount is a plain directory, so statfs succeeds with another magic number. That selects
// version 1 instead of failing, and the program runs to its end.
TEST_F(Cgroup2Launcher, DetectionFallsBackToVersionOne) {
	testutil::Child torvik(cmd({"--detect_cgroupv2", "--cgroupv2_mount", root_.path()}, marker_));
	EXPECT_EQ(testutil::exitCode(torvik.wait()), 0) << torvik.err();
	EXPECT_THAT(torvik.err(), HasSubstr("Detected cgroups version: 1"));
	EXPECT_EQ(access(marker_.c_str(), F_OK), 0);
}

}  // namespace
