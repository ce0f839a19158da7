// Cgroup v1: the files written and their order on a prepared tree, and real
// limits on real processes in this machine's v1 hierarchies, each test in
// parent groups of its own that it removes again.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cgroup.h"
#include "cgroup_test_util.h"
#include "logs.h"
#include "test_util.h"
#include "torvik.h"
#include "util.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Names the group and fills the tasks file in the tests that need no real process: the group is
// TORVIK.777 and the text written to tasks is "777". Those trees are ordinary directories, so no
// kernel looks the number up.
constexpr pid_t kPid = 777;

// Shared state of the tests. A test on a real hierarchy calls makeParent(), useParents(), sets one
// limit in tvk_, holds a child, calls initNsFromParent() on its pid, checks the group and then
// releases the child. It calls finishFromParent() after the child has been waited for, because the
// kernel refuses to remove a group that still has processes.
class CgroupTest : public ::testing::Test {
       protected:
	void SetUp() override {
		// Several tests assert that a text is absent from the log, which proves little unless the
		// debug messages are recorded too.
		logs::setLogLevel(logs::DEBUG);
		logs::logFile(dir_.file("log"), STDERR_FILENO);
		// The pid keeps test processes running at the same time out of each other's groups. It is
		// taken once here, so a child forked by a test still uses the same parent name.
		parent_ = "tvk-test." + std::to_string(getpid());
	}
	void TearDown() override {
		logs::logFile("", STDERR_FILENO);
		// Groups a failed test left behind go first, then the parents.
		for (const std::string& p : made_) {
			// rmdir and not rm -r: a cgroup directory goes by rmdir although it shows control
			// files, and those files cannot be unlinked one by one.
			std::string cmd = "rmdir " + p + "/TORVIK.* 2>/dev/null";
			// With no group left over, the pattern matches nothing, the command fails and the
			// parent is removed in the body. If the command worked but the parent is still busy,
			// the body tries once more.
			if (system(cmd.c_str()) != 0 || rmdir(p.c_str()) == -1) {
				rmdir(p.c_str());
			}
		}
	}
	std::string log() const { return testutil::readFile(dir_.file("log")); }

	// A parent group of this test below a real controller's mount; false
	// when that controller is not mounted here.
	bool makeParent(const std::string& mount) {
		// Only the last name is created, so a missing mount makes mkdir fail and the caller skips.
		// A parent that already exists gives false as well.
		std::string path = mount + "/" + parent_;
		if (mkdir(path.c_str(), 0700) == -1) {
			return false;
		}
		// Recorded only after mkdir worked, so TearDown removes nothing that this test did not
		// create.
		made_.push_back(path);
		return true;
	}
	std::string groupOf(const std::string& mount, pid_t pid) const {
		return mount + "/" + parent_ + "/TORVIK." + std::to_string(pid);
	}
	// Sets the parent for all four controllers, whichever the test limits. Without it the group
	// would not be below the directory that makeParent() created, and groupOf() would point to the
	// wrong place.
	void useParents() {
		tvk_.cfg.set_cgroup_mem_parent(parent_);
		tvk_.cfg.set_cgroup_pids_parent(parent_);
		tvk_.cfg.set_cgroup_net_cls_parent(parent_);
		tvk_.cfg.set_cgroup_cpu_parent(parent_);
	}

	testutil::TempDir dir_;
	tvk_t tvk_;
	std::string parent_;
	std::vector<std::string> made_;
};

// The defaults mean "no limit asked for". For swap that must be -1, because 0 is a real request:
// no swap at all.
struct Limits {
	uint64_t mem = 0;
	uint64_t memsw = 0;
	int64_t swap = -1;
	uint64_t pids = 0;
	uint32_t classid = 0;
	uint32_t cpu = 0;
};

// What one controller's group should show. order is the full list of files written, while contents
// names only the files whose text is checked. An empty text there means the file must have stayed
// unwritten.
struct Written {
	std::string controller;  // "memory", "pids", "net_cls" or "cpu"
	std::vector<std::string> order;
	std::vector<std::pair<std::string, std::string>> contents;
};

// Runs each case against ordinary files in a fresh tree, so it needs no cgroup mount and can see
// exact bytes and order. tasks comes last in each order, since a process that joined earlier would
// run for a moment without its limits.
TEST_F(CgroupTest, FilesWrittenOnAPreparedTree) {
	struct Case {
		const char* name;
		Limits limits;
		std::vector<Written> groups;
	};
	// The memsw file limits memory plus swap together. A swap limit of 24 with 1000 of memory
	// therefore gives 1024, and the memsw value of 99999 is ignored; a swap limit of 0 gives 1000.
	// The cpu limit is in milliseconds per second against a period of 1000000 microseconds, so 250
	// becomes a quota of 250000.
	const std::vector<Case> cases = {
	    {"memory only", {.mem = 1 << 20},
		{{"memory", {"memory.oom_control", "memory.limit_in_bytes", "tasks"},
		    {{"memory.oom_control", "0"}, {"memory.limit_in_bytes", "1048576"},
			{"memory.memsw.limit_in_bytes", ""}, {"tasks", "777"}}}}},
	    {"no swap allowed", {.mem = 1000, .swap = 0},
		{{"memory",
		    {"memory.oom_control", "memory.limit_in_bytes", "memory.memsw.limit_in_bytes",
			"tasks"},
		    {{"memory.memsw.limit_in_bytes", "1000"}}}}},
	    {"swap limit wins over memsw", {.mem = 1000, .memsw = 99999, .swap = 24},
		{{"memory",
		    {"memory.oom_control", "memory.limit_in_bytes", "memory.memsw.limit_in_bytes",
			"tasks"},
		    {{"memory.memsw.limit_in_bytes", "1024"}}}}},
	    {"memsw without a swap limit", {.mem = 1000, .memsw = 3000},
		{{"memory",
		    {"memory.oom_control", "memory.limit_in_bytes", "memory.memsw.limit_in_bytes",
			"tasks"},
		    {{"memory.memsw.limit_in_bytes", "3000"}}}}},
	    // The kernel refuses memory plus swap above an unset memory limit.
	    {"swap limit without a memory limit", {.swap = 4096},
		{{"memory", {"memory.oom_control", "tasks"},
		    {{"memory.limit_in_bytes", ""}, {"memory.memsw.limit_in_bytes", ""}}}}},
	    {"pids", {.pids = 12}, {{"pids", {"pids.max", "tasks"}, {{"pids.max", "12"}}}}},
	    {"class id in hex", {.classid = 0x100001},
		{{"net_cls", {"net_cls.classid", "tasks"}, {{"net_cls.classid", "0x100001"}}}}},
	    {"class id without leading zeros", {.classid = 10},
		{{"net_cls", {"net_cls.classid", "tasks"}, {{"net_cls.classid", "0xa"}}}}},
	    {"cpu", {.cpu = 250},
		{{"cpu", {"cpu.cfs_period_us", "cpu.cfs_quota_us", "tasks"},
		    {{"cpu.cfs_period_us", "1000000"}, {"cpu.cfs_quota_us", "250000"}}}}},
	    // 5000 s per second is 5e9 microseconds: past 32 bits.
	    {"cpu quota in 64 bits", {.cpu = 5000000},
		{{"cpu", {"cpu.cfs_period_us", "cpu.cfs_quota_us", "tasks"},
		    {{"cpu.cfs_quota_us", "5000000000"}}}}},
	    {"all four", {.mem = 1 << 20, .pids = 3, .classid = 1, .cpu = 1},
		{{"memory", {"memory.oom_control", "memory.limit_in_bytes", "tasks"}, {}},
		    {"pids", {"pids.max", "tasks"}, {}}, {"net_cls", {"net_cls.classid", "tasks"}, {}},
		    {"cpu", {"cpu.cfs_period_us", "cpu.cfs_quota_us", "tasks"}, {}}}},
	};
	// Each group gets all of these files, also those of other controllers, so a write to the wrong
	// group would show up in its watcher instead of failing on a missing file.
	const char* files[] = {"memory.oom_control", "memory.limit_in_bytes",
	    "memory.memsw.limit_in_bytes", "pids.max", "net_cls.classid", "cpu.cfs_period_us",
	    "cpu.cfs_quota_us", "tasks"};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		testutil::TempDir tree;
		tvk_t tvk;
		tvk.cfg.set_cgroup_mem_mount(tree.file("memory"));
		tvk.cfg.set_cgroup_pids_mount(tree.file("pids"));
		tvk.cfg.set_cgroup_net_cls_mount(tree.file("net_cls"));
		tvk.cfg.set_cgroup_cpu_mount(tree.file("cpu"));
		tvk.cfg.set_cgroup_mem_max(c.limits.mem);
		tvk.cfg.set_cgroup_mem_memsw_max(c.limits.memsw);
		tvk.cfg.set_cgroup_mem_swap_max(c.limits.swap);
		tvk.cfg.set_cgroup_pids_max(c.limits.pids);
		tvk.cfg.set_cgroup_net_cls_classid(c.limits.classid);
		tvk.cfg.set_cgroup_cpu_ms_per_sec(c.limits.cpu);

		// Every controller's group exists with empty files; the watchers
		// record which were written, in which order.
		std::vector<std::unique_ptr<cgtest::WriteOrder>> watch;
		for (const char* ctl : {"memory", "pids", "net_cls", "cpu"}) {
			std::string group = tree.file(ctl) + "/TORVIK/TORVIK.777";
			// The extra last name makes the group directory a parent of the path, so it exists
			// before files are written into it. initNsFromParent() must accept a group directory
			// that is already there.
			ASSERT_TRUE(util::createDirRecursively((group + "/x").c_str()));
			for (const char* f : files) {
				testutil::writeFile(group + "/" + f, "");
			}
			// The watcher starts after the empty files were made, otherwise their creation would
			// count as writes. Each one sees a single directory, so the order between controllers
			// is not checked.
			watch.push_back(std::make_unique<cgtest::WriteOrder>(group));
		}
		ASSERT_TRUE(cgroup::initNsFromParent(&tvk, kPid));

		const char* ctls[] = {"memory", "pids", "net_cls", "cpu"};
		for (size_t i = 0; i < watch.size(); i++) {
			SCOPED_TRACE(ctls[i]);
			std::vector<std::string> names = watch[i]->names();
			// Stays null when the case lists nothing for this controller; then not one file of its
			// group may have been written.
			const Written* want = nullptr;
			for (const Written& w : c.groups) {
				want = w.controller == ctls[i] ? &w : want;
			}
			if (want == nullptr) {
				EXPECT_TRUE(names.empty());
				continue;
			}
			// Compares the whole list in order, so a surplus write fails as well as a missing or
			// misplaced one.
			EXPECT_THAT(names, ElementsAreArray(want->order));
			std::string group = tree.file(ctls[i]) + "/TORVIK/TORVIK.777";
			for (const auto& [file, text] : want->contents) {
				EXPECT_EQ(testutil::readFile(group + "/" + file), text) << file;
			}
		}
	}
	// The log file spans all the cases. Only the case with a swap limit and no memory limit can
	// produce this text: 0 + 4096 = 4096.
	EXPECT_THAT(log(), HasSubstr("A memory+swap limit of 4096 needs a memory limit "
				     "(cgroup_mem_max): not set"));
}

// All mounts point to a directory that was never created, so any attempt to make a group would
// fail or leave the group's name in the log.
TEST_F(CgroupTest, NoLimitsTouchNothing) {
	tvk_.cfg.set_cgroup_mem_mount(dir_.file("nowhere"));
	tvk_.cfg.set_cgroup_pids_mount(dir_.file("nowhere"));
	tvk_.cfg.set_cgroup_net_cls_mount(dir_.file("nowhere"));
	tvk_.cfg.set_cgroup_cpu_mount(dir_.file("nowhere"));
	EXPECT_TRUE(cgroup::initNsFromParent(&tvk_, kPid));
	cgroup::finishFromParent(&tvk_, kPid);
	EXPECT_THAT(log(), Not(HasSubstr("TORVIK.777")));
	EXPECT_TRUE(cgroup::initNs());
}

// The mount exists but has no TORVIK directory in it. Creating the group must fail with ENOENT
// instead of creating the parent too, and the failure must end the setup before the next
// controller.
TEST_F(CgroupTest, MissingParentGroupFails) {
	tvk_.cfg.set_cgroup_mem_mount(dir_.path());
	tvk_.cfg.set_cgroup_mem_max(1 << 20);
	tvk_.cfg.set_cgroup_pids_max(4);
	EXPECT_FALSE(cgroup::initNsFromParent(&tvk_, kPid));
	std::string group = "'" + dir_.path() + "/TORVIK/TORVIK.777'";
	EXPECT_THAT(log(), HasSubstr("mkdir(" + group + ", 0700) failed: No such file or directory"));
	// The pids controller after it was not touched.
	EXPECT_THAT(log(), Not(HasSubstr("/sys/fs/cgroup/pids")));
}

TEST_F(CgroupTest, MemoryLimitKillsAnAllocatingProgram) {
	const std::string mount = "/sys/fs/cgroup/memory";
	if (!makeParent(mount)) {
		GTEST_SKIP() << "no v1 memory controller at " << mount;
	}
	useParents();
	// 32 << 20 is 33554432 bytes, the number read back below. The swap limit of 0 matters: with
	// swap free to use, the kernel could page the child out instead of killing it.
	tvk_.cfg.set_cgroup_mem_max(32 << 20);
	tvk_.cfg.set_cgroup_mem_swap_max(0);
	cgtest::Held child([] {
		// 256 MiB, every page touched.
		const size_t len = 256 << 20;
		// malloc of this size only reserves addresses; memory is charged when a page is first
		// written. volatile keeps the compiler from dropping writes that nobody reads. A child
		// that survives, or gets no memory, returns 0 and fails the check for a signal.
		volatile char* p = static_cast<volatile char*>(malloc(len));
		for (size_t i = 0; p != nullptr && i < len; i += 4096) {
			p[i] = 1;
		}
		return 0;
	});
	ASSERT_TRUE(cgroup::initNsFromParent(&tvk_, child.pid())) << log();
	const std::string group = groupOf(mount, child.pid());
	std::string text;
	ASSERT_TRUE(util::readFromFileToStr((group + "/memory.limit_in_bytes").c_str(), &text));
	EXPECT_EQ(text, "33554432\n");
	ASSERT_TRUE(util::readFromFileToStr((group + "/tasks").c_str(), &text));
	EXPECT_EQ(text, std::to_string(child.pid()) + "\n");

	// The child is released only after it is in the group, so all 256 MiB are charged against the
	// limit.
	child.go();
	int status = child.wait();
	ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
	EXPECT_EQ(WTERMSIG(status), SIGKILL);

	cgroup::finishFromParent(&tvk_, child.pid());
	EXPECT_EQ(access(group.c_str(), F_OK), -1);
}

TEST_F(CgroupTest, SwapLimitAloneStillStartsTheJail) {
	const std::string mount = "/sys/fs/cgroup/memory";
	if (!makeParent(mount)) {
		GTEST_SKIP() << "no v1 memory controller at " << mount;
	}
	useParents();
	tvk_.cfg.set_cgroup_mem_swap_max(1 << 20);
	cgtest::Held child([] { return 0; });
	ASSERT_TRUE(cgroup::initNsFromParent(&tvk_, child.pid()));
	// What the launcher leaves out is what this kernel refuses.
	const std::string group = groupOf(mount, child.pid());
	// 7 is the length of "1048576". The memory limit of this group is still at its unset maximum,
	// and the kernel wants memory plus swap to be no lower than that, hence EINVAL.
	EXPECT_FALSE(util::writeBufToFile(
	    (group + "/memory.memsw.limit_in_bytes").c_str(), "1048576", 7, O_WRONLY));
	EXPECT_EQ(errno, EINVAL);
	child.go();
	EXPECT_EQ(testutil::exitCode(child.wait()), 0);
	cgroup::finishFromParent(&tvk_, child.pid());
	EXPECT_EQ(access(group.c_str(), F_OK), -1);
}

TEST_F(CgroupTest, PidsLimitStopsAForkBomb) {
	const std::string mount = "/sys/fs/cgroup/pids";
	if (!makeParent(mount)) {
		GTEST_SKIP() << "no v1 pids controller at " << mount;
	}
	useParents();
	tvk_.cfg.set_cgroup_pids_max(5);
	// The count travels back as the exit code. It can be at most 50, so 200 and 201 stay free to
	// report a failed pipe or a fork refused for another reason.
	cgtest::Held child([] {
		// Children that live until this process ends; count those made.
		int hold[2];
		if (pipe(hold) == -1) {
			return 200;
		}
		int made = 0;
		for (int i = 0; i < 50; i++) {
			pid_t p = fork();
			if (p == 0) {
				// Each child drops its copy of the write end. Otherwise the children would keep
				// the pipe open for one another, read would never see its end and the group could
				// not be emptied.
				close(hold[1]);
				char c;
				_exit(read(hold[0], &c, 1));
			}
			// EAGAIN is how the pids controller refuses a fork. The loop goes on after it, to show
			// that later attempts are refused too.
			if (p == -1) {
				if (errno != EAGAIN) {
					return 201;
				}
				continue;
			}
			made++;
		}
		return made;
	});
	ASSERT_TRUE(cgroup::initNsFromParent(&tvk_, child.pid()));
	child.go();
	// The process itself is one of the five.
	EXPECT_EQ(testutil::exitCode(child.wait()), 4);
	const std::string group = groupOf(mount, child.pid());
	// The forked children outlive the process that was waited for, and the group stays busy until
	// they are gone. Removal is therefore retried for up to 100 times 20 ms, two seconds.
	for (int i = 0; i < 100; i++) {
		cgroup::finishFromParent(&tvk_, child.pid());
		if (access(group.c_str(), F_OK) == -1) {
			break;
		}
		usleep(20 * 1000);  // the forked children end once their pipe closes
	}
	EXPECT_EQ(access(group.c_str(), F_OK), -1);
}

// User and system time together, because the quota counts both.
double cpuSeconds(const struct rusage& ru) {
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(CgroupTest, CpuQuotaSlowsABusyLoop) {
	const std::string mount = "/sys/fs/cgroup/cpu";
	if (!makeParent(mount)) {
		GTEST_SKIP() << "no v1 cpu controller at " << mount;
	}
	useParents();
	tvk_.cfg.set_cgroup_cpu_ms_per_sec(100);
	cgtest::Held child([] {
		struct timespec start, now;
		clock_gettime(CLOCK_MONOTONIC, &start);
		// Measures elapsed time, not CPU time, so the loop lasts about two seconds however hard it
		// is throttled. Only the CPU time used tells whether the quota worked.
		do {
			clock_gettime(CLOCK_MONOTONIC, &now);
		} while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < 2.0);
		return 0;
	});
	ASSERT_TRUE(cgroup::initNsFromParent(&tvk_, child.pid()));
	std::string quota;
	ASSERT_TRUE(util::readFromFileToStr(
	    (groupOf(mount, child.pid()) + "/cpu.cfs_quota_us").c_str(), &quota));
	EXPECT_EQ(quota, "100000\n");
	child.go();
	int status;
	struct rusage ru = {};
	ASSERT_EQ(wait4(child.pid(), &status, 0, &ru), child.pid());
	EXPECT_EQ(testutil::exitCode(status), 0);
	// Two seconds of spinning span at most three one-second periods of
	// 0.1 s each; unthrottled it would be close to 2 s.
	EXPECT_LT(cpuSeconds(ru), 0.45);
	EXPECT_GT(cpuSeconds(ru), 0.05);
	cgroup::finishFromParent(&tvk_, child.pid());
	EXPECT_EQ(access(groupOf(mount, child.pid()).c_str(), F_OK), -1);
}

TEST_F(CgroupTest, NetClassIdIsWritten) {
	// net_cls is not mounted on the host: mount it in a mount namespace of
	// a child process, where the whole check runs.
	const std::string mnt = dir_.file("net_cls");
	ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
	std::string out = dir_.file("result");
	pid_t pid = fork();
	if (pid == 0) {
		// The mounts are made private first, so that the new mount does not spread back to the
		// host's namespace. Exit code 100 stands for "cannot mount here" and becomes a skip, while
		// 101 and 102 are failures.
		if (unshare(CLONE_NEWNS) == -1 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
		    mount("none", mnt.c_str(), "cgroup", 0, "net_cls") == -1) {
			_exit(100);
		}
		std::string result;
		if (!makeParent(mnt)) {
			_exit(101);
		}
		useParents();
		tvk_.cfg.set_cgroup_net_cls_mount(mnt);
		tvk_.cfg.set_cgroup_net_cls_classid(0x100001);
		{
			cgtest::Held child([] { return 0; });
			if (!cgroup::initNsFromParent(&tvk_, child.pid())) {
				_exit(102);
			}
			std::string group = groupOf(mnt, child.pid());
			std::string classid, tasks;
			util::readFromFileToStr((group + "/net_cls.classid").c_str(), &classid);
			util::readFromFileToStr((group + "/tasks").c_str(), &tasks);
			// The findings are joined into one string, because a failed expectation in this forked
			// process would not reach the parent's test result. When tasks does not match, its
			// text goes in as it is, so the failure shows it.
			result = classid + "|" + (tasks == std::to_string(child.pid()) + "\n" ? "joined" : tasks);
			child.go();
			child.wait();
			cgroup::finishFromParent(&tvk_, child.pid());
			result += access(group.c_str(), F_OK) == -1 ? "|removed" : "|kept";
		}
		testutil::writeFile(out, result);
		// The parent group goes before the unmount: groups belong to the kernel's hierarchy, not
		// to this mount, and would outlive it.
		rmdir((mnt + "/" + parent_).c_str());
		made_.clear();
		umount(mnt.c_str());
		// _exit keeps the forked copy from returning into the test framework and running the
		// remaining tests a second time.
		_exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	if (testutil::exitCode(status) == 100) {
		GTEST_SKIP() << "net_cls cannot be mounted here";
	}
	ASSERT_EQ(testutil::exitCode(status), 0);
	// The kernel reads the class id back in decimal.
	EXPECT_EQ(testutil::readFile(out), "1048577\n|joined|removed");
}

// End-to-end: the launcher with v1 limits on real programs.
class CgroupLauncher : public CgroupTest {
       protected:
	// Writes the configuration again on each call, then puts opts before the "--" and the shell
	// script after it. The root is bound read-write, so scripts use the host's programs and can
	// write to the test's directory.
	std::vector<std::string> cmd(const std::vector<std::string>& opts, const std::string& script) {
		testutil::writeFile(jail_,
		    "mount { src: \"/\" dst: \"/\" is_bind: true rw: true is_dir: true }\n"
		    "disable_rl: true\n");
		std::vector<std::string> argv = {TORVIK_BIN, "-C", jail_, "-M", "o"};
		argv.insert(argv.end(), opts.begin(), opts.end());
		argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
		return argv;
	}
	// The groups left inside this test's parent group below mount.
	std::string leftovers(const std::string& mount) {
		// The redirection creates the file even when grep finds nothing, so an empty result means
		// no group is left. A missing parent would give the same, so the tests call makeParent()
		// first.
		std::string cmd = "ls " + mount + "/" + parent_ + " | grep TORVIK > " + dir_.file("ls");
		system(cmd.c_str());
		return testutil::readFile(dir_.file("ls"));
	}
	// Members of the base class are built first, so dir_ is ready when this initializer uses it.
	const std::string jail_ = dir_.file("jail.cfg");
};

TEST_F(CgroupLauncher, MemoryLimitEndsAnAllocatingProgram) {
	const std::string mount = "/sys/fs/cgroup/memory";
	if (!makeParent(mount)) {
		GTEST_SKIP() << "no v1 memory controller at " << mount;
	}
	// 200 MB in a shell variable against a 32 MiB limit without swap.
	testutil::Child torvik(cmd({"--cgroup_mem_max", "33554432", "--cgroup_mem_swap_max", "0",
				       "--cgroup_mem_parent", parent_},
	    "x=$(head -c 200000000 /dev/zero | tr '\\0' a); echo survived"));
	// SIGKILL is 9, so the launcher reports 137. The empty output shows that the shell died before
	// its echo.
	EXPECT_EQ(testutil::exitCode(torvik.wait()), 128 + SIGKILL) << torvik.err();
	EXPECT_EQ(torvik.out(), "");
	EXPECT_EQ(leftovers(mount), "");
}

TEST_F(CgroupLauncher, PidsLimitStopsForking) {
	const std::string mount = "/sys/fs/cgroup/pids";
	if (!makeParent(mount)) {
		GTEST_SKIP() << "no v1 pids controller at " << mount;
	}
	// grep runs in the foreground and has ended before the loop, so its place is free again. The
	// shell and three sleeps make four; the fourth sleep is refused.
	testutil::Child torvik(cmd({"--cgroup_pids_max", "4", "--cgroup_pids_parent", parent_},
	    "grep :pids: /proc/self/cgroup; for i in 1 2 3 4 5 6 7 8; do sleep 1 & done; wait; "
	    "echo all forked"));
	int code = testutil::exitCode(torvik.wait());
	std::vector<std::string> lines = util::strSplit(torvik.out(), '\n');
	ASSERT_GE(lines.size(), 1u) << torvik.err();
	EXPECT_THAT(lines[0], ::testing::MatchesRegex(".*:pids:/" + parent_ + "/TORVIK\\.[0-9]+"));
	// The shell forks no more than three children beside itself, and then
	// gives up on the first refused fork.
	EXPECT_EQ(code, 2) << torvik.out() << torvik.err();
	EXPECT_THAT(torvik.out(), Not(HasSubstr("all forked")));
	EXPECT_THAT(torvik.err(), HasSubstr("Cannot fork"));
	EXPECT_EQ(leftovers(mount), "");
}

TEST_F(CgroupLauncher, CpuQuotaSlowsABusyProgram) {
	const std::string mount = "/sys/fs/cgroup/cpu";
	if (!makeParent(mount)) {
		GTEST_SKIP() << "no v1 cpu controller at " << mount;
	}
	// RUSAGE_CHILDREN adds up all children this process has waited for, including those of earlier
	// tests, so only the difference belongs to this run.
	struct rusage before, after;
	getrusage(RUSAGE_CHILDREN, &before);
	testutil::Child torvik(cmd({"-v", "--cgroup_cpu_ms_per_sec", "100", "--cgroup_cpu_parent", parent_},
	    "timeout 2 /bin/sh -c 'while :; do :; done'; exit 0"));
	EXPECT_EQ(testutil::exitCode(torvik.wait()), 0) << torvik.err();
	getrusage(RUSAGE_CHILDREN, &after);
	// Two seconds of spinning at 100 ms per second.
	EXPECT_LT(cpuSeconds(after) - cpuSeconds(before), 0.6);
	EXPECT_THAT(torvik.err(), HasSubstr("cpu.cfs_quota_us"));
	EXPECT_EQ(leftovers(mount), "");
}

// Needs no makeParent() and no skip: the parent group is missing whether or not the controller is
// mounted. The marker file proves that the script was never started without its limit.
TEST_F(CgroupLauncher, MissingParentGroupEndsTheLauncher) {
	const std::string marker = dir_.file("ran");
	testutil::Child torvik(
	    cmd({"--cgroup_pids_max", "4", "--cgroup_pids_parent", parent_ + ".missing"},
		"touch " + marker));
	EXPECT_EQ(testutil::exitCode(torvik.wait()), 255);
	EXPECT_THAT(torvik.err(), HasSubstr("Couldn't initialize cgroup user namespace for pid="));
	EXPECT_EQ(access(marker.c_str(), F_OK), -1);
}

}  // namespace
