// The containment steps, the id maps and the capability sets, checked from
// inside real namespaces by a probe program.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "contain.h"
#include "contain_jail.h"
#include "cpu.h"
#include "test_util.h"

namespace {

using containtest::JailRun;
using containtest::JailSpec;
using containtest::rootTvk;
using containtest::runJail;

// Bit n of the mask is capability number n. CAP_NET_RAW is 13, hence 0x2000. kAllCaps has bits 0
// to 40, so the keep_caps case expects a kernel whose last capability is number 40.
constexpr char kAllCaps[] = "000001ffffffffff";
constexpr char kNoCaps[] = "0000000000000000";
constexpr char kNetRaw[] = "0000000000002000";

JailSpec probe() {
	JailSpec spec;
	// The path must be complete, since the launcher uses execv, which does not search PATH.
	spec.argv = {CONTAIN_PROBE};
	return spec;
}

size_t count(const std::string& hay, const std::string& needle) {
	size_t n = 0;
	// Moves on by one character, not by the needle's length, so overlapping matches count too.
	for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
		n++;
	}
	return n;
}

// Runs of blanks as one, none at a line start: map files as written.
std::string squeeze(const std::string& text) {
	std::string ret;
	for (char c : text) {
		// The same rule as in the probe's map lines, but newlines are kept: "  0   1000   1\n"
		// becomes "0 1000 1\n".
		if (c != ' ' || (!ret.empty() && ret.back() != ' ' && ret.back() != '\n')) {
			ret += c;
		}
	}
	return ret;
}

std::string ownStatus(const std::string& key) {
	std::ifstream in("/proc/self/status");
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind(key + ":\t", 0) == 0) {
			// Skips the colon and the tab behind the key. A key that is not there gives an empty
			// string.
			return line.substr(key.size() + 2);
		}
	}
	return "";
}

TEST(ContainIds, MapsAndCredentialsInNewUserNamespace) {
	tvk_t tvk = rootTvk();
	// An entry is the id inside, the id outside, the count, and whether a set-uid program writes
	// it. The inside id of the first entry, here 5, is what the program runs as; the second entry
	// only widens the map.
	tvk.uids = {{5, 99999, 1, false}, {100, 200000, 10, false}};
	tvk.gids = {{6, 99998, 1, false}};
	tvk.cfg.set_hostname("probe-host");
	JailRun run = runJail(&tvk, probe());
	ASSERT_EQ(run.code, 0) << run.log;
	auto r = run.report();
	EXPECT_EQ(r["uid"], "5,5,5");
	EXPECT_EQ(r["gid"], "6,6,6");
	EXPECT_EQ(r["groups"], "");
	EXPECT_EQ(r["uid_map"], "5 99999 1|100 200000 10|");
	EXPECT_EQ(r["gid_map"], "6 99998 1|");
	// A root launcher leaves setgroups allowed.
	EXPECT_EQ(r["setgroups"], "allow|");
	EXPECT_EQ(r["hostname"], "probe-host");
	// Shows that a root launcher wrote the map itself, both entries in a single write, which the
	// kernel requires for a map file.
	EXPECT_NE(run.log.find("uidMapSelf():"), std::string::npos) << run.log;
	EXPECT_NE(run.log.find("Writing '5 99999 1\n100 200000 10\n' to '/proc/"), std::string::npos)
	    << run.log;
}

TEST(ContainIds, SupplementaryGroupsWithoutUserNamespace) {
	tvk_t tvk = rootTvk();
	// Without a user namespace there is no map, and the ids below become the real ones on the
	// host.
	tvk.cfg.set_clone_newuser(false);
	tvk.cfg.set_clone_newuts(false);
	tvk.uids = {{4321, 4321, 1, false}};
	// The first entry gives the gid, the others become the supplementary groups, so setgroups is
	// called with two ids and not three.
	tvk.gids = {{1234, 1234, 1, false}, {2000, 2000, 1, false}, {2001, 2001, 1, false}};
	JailRun run = runJail(&tvk, probe());
	ASSERT_EQ(run.code, 0) << run.log;
	auto r = run.report();
	EXPECT_EQ(r["uid"], "4321,4321,4321");
	EXPECT_EQ(r["gid"], "1234,1234,1234");
	EXPECT_EQ(r["groups"], "2000,2001");
	EXPECT_NE(run.log.find("setgroups(2, [2000, 2001])"), std::string::npos) << run.log;
	// The namespace of the test is untouched: it still has the host's name.
	char host[256] = {};
	gethostname(host, sizeof(host) - 1);
	EXPECT_EQ(r["hostname"], host);
}

TEST(ContainCaps, SetsFromConfiguration) {
	// amb is expected in the ambient, inheritable, permitted and effective sets, bnd in the
	// bounding set. In the "two" case CAP_CHOWN is bit 0 and CAP_NET_RAW bit 13, together 0x2001.
	struct Case {
		const char* name;
		std::vector<std::string> caps;
		bool keep;
		const char* amb;
		const char* bnd;
	};
	const Case cases[] = {
	    {"none", {}, false, kNoCaps, kNoCaps},
	    {"net_raw", {"CAP_NET_RAW"}, false, kNetRaw, kNetRaw},
	    {"unknown_skipped", {"CAP_FOO", "CAP_NET_RAW"}, false, kNetRaw, kNetRaw},
	    {"keep_caps", {}, true, kAllCaps, kAllCaps},
	    {"two", {"CAP_CHOWN", "CAP_NET_RAW"}, false, "0000000000002001", "0000000000002001"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		tvk_t tvk = rootTvk();
		// The inside id must not be 0. Root would gain capabilities from the exec itself, and the
		// permitted set would no longer show what the ambient one passed on.
		tvk.uids = {{1000, 99999, 1, false}};
		tvk.gids = {{1000, 99999, 1, false}};
		for (const auto& cap : c.caps) {
			tvk.cfg.add_cap(cap);
		}
		tvk.cfg.set_keep_caps(c.keep);
		JailRun run = runJail(&tvk, probe());
		ASSERT_EQ(run.code, 0) << run.log;
		auto r = run.report();
		EXPECT_EQ(r["CapAmb"], c.amb);
		EXPECT_EQ(r["CapInh"], c.amb);
		// A non-root program holds exactly its ambient capabilities.
		EXPECT_EQ(r["CapPrm"], c.amb);
		EXPECT_EQ(r["CapEff"], c.amb);
		EXPECT_EQ(r["CapBnd"], c.bnd);
		EXPECT_EQ(r["NoNewPrivs"], "1");
	}
}

TEST(ContainCaps, UnknownNameWarnsTwiceAndLaunchGoesOn) {
	tvk_t tvk = rootTvk();
	tvk.uids = {{0, 99999, 1, false}};
	tvk.gids = {{0, 99999, 1, false}};
	tvk.cfg.add_cap("CAP_FOO");
	JailRun run = runJail(&tvk, probe());
	ASSERT_EQ(run.code, 0) << run.log;
	// The quotes keep the two searches apart: this one counts the messages with the name in
	// quotes, the next one the single message that ends in the bare name.
	EXPECT_EQ(count(run.log, "Unknown capability: 'CAP_FOO'"), 2u) << run.log;
	EXPECT_EQ(count(run.log, "Unknown capability: CAP_FOO\n"), 1u) << run.log;
	EXPECT_EQ(run.report()["CapAmb"], kNoCaps);
}

TEST(ContainCaps, DisableNoNewPrivs) {
	tvk_t tvk = rootTvk();
	// The spec has to leave no_close_range and no_fd_dir off, because installing their filter sets
	// no_new_privs and the probe would report 1.
	tvk.cfg.set_disable_no_new_privs(true);
	tvk.uids = {{0, 99999, 1, false}};
	tvk.gids = {{0, 99999, 1, false}};
	JailRun run = runJail(&tvk, probe());
	ASSERT_EQ(run.code, 0) << run.log;
	EXPECT_EQ(run.report()["NoNewPrivs"], "0");
}

// The ten limits, each soft and hard, as /proc/self/limits names them.
TEST(ContainLimits, DefaultsAndKinds) {
	// Only the soft limit is read. The expected text below is "v/v", so for the kinds taken from
	// here the hard limit in the jail has to equal the soft limit of the test.
	auto own = [](int res) {
		struct rlimit rl;
		getrlimit(res, &rl);
		return rl.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
		                                    : std::to_string(rl.rlim_cur);
	};
	tvk_t tvk = rootTvk();
	tvk.cfg.set_rlimit_cpu(7);
	tvk.cfg.set_rlimit_fsize_type(torvik::INF);
	JailRun run = runJail(&tvk, probe());
	ASSERT_EQ(run.code, 0) << run.log;
	auto r = run.report();
	// 4294967296 is 4096 times 1024 times 1024 bytes. Only the CPU time and the file size are
	// configured by this test; the other plain numbers are defaults.
	const std::pair<const char*, std::string> want[] = {
	    {"Max_address_space", "4294967296"},
	    {"Max_core_file_size", "0"},
	    {"Max_cpu_time", "7"},
	    {"Max_file_size", "unlimited"},
	    {"Max_open_files", "32"},
	    {"Max_processes", own(RLIMIT_NPROC)},
	    {"Max_stack_size", own(RLIMIT_STACK)},
	    {"Max_locked_memory", own(RLIMIT_MEMLOCK)},
	    {"Max_realtime_priority", own(RLIMIT_RTPRIO)},
	    {"Max_msgqueue_size", own(RLIMIT_MSGQUEUE)},
	};
	for (const auto& [name, v] : want) {
		EXPECT_EQ(r[std::string("limit.") + name], v + "/" + v) << name;
	}
}

TEST(ContainLimits, DisabledLeavesInheritedLimits) {
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	tvk_t tvk = rootTvk();
	tvk.cfg.set_disable_rl(true);
	JailRun run = runJail(&tvk, probe());
	ASSERT_EQ(run.code, 0) << run.log;
	// Soft and hard are compared separately, as an inherited pair may differ. With the limits step
	// active this would read "32/32".
	EXPECT_EQ(run.report()["limit.Max_open_files"],
	    std::to_string(rl.rlim_cur) + "/" + std::to_string(rl.rlim_max));
}

TEST(ContainSteps, FailureStopsTheLaunchAtItsStep) {
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	// Linux takes host names of up to 64 bytes, so 65 is the shortest one that sethostname
	// refuses.
	const std::string long_name(65, 'h');
	struct Case {
		const char* name;
		std::function<void(tvk_t*)> set;
		int step;
		std::string msg;
	};
	// The two cases fail at different depths: the host name as step 4, exit code 104, and the
	// limit as step 8, exit code 108. The lambdas hold references to long_name and rl, which must
	// outlive the loop.
	const Case cases[] = {
	    {"hostname_too_long", [&](tvk_t* t) { t->cfg.set_hostname(long_name); },
	        containtest::kUts, "sethostname('" + long_name + "'): Invalid argument"},
	    // The capability of a user namespace does not count for the host's
	    // limits (and root here has none either): no limit above the hard one.
	    {"limit_above_hard", [&](tvk_t* t) { t->cfg.set_rlimit_nofile(rl.rlim_max + 1); },
	        containtest::kLimits,
	        "util::setrlimit(0, RLIMIT_NOFILE, " + std::to_string(rl.rlim_max + 1) +
	            "): Operation not permitted"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		tvk_t tvk = rootTvk();
		c.set(&tvk);
		JailRun run = runJail(&tvk, probe());
		EXPECT_EQ(run.code, 100 + c.step) << run.log;
		EXPECT_NE(run.log.find(c.msg), std::string::npos) << run.log;
		// Nothing after the failed step ran: the attributes step logs this.
		EXPECT_EQ(run.log.find("setpriority("), std::string::npos) << run.log;
		// The exec was not reached, so the probe printed nothing.
		EXPECT_EQ(run.out, "");
	}
}

TEST(ContainEnv, PersonalityNicenessSession) {
	struct Case {
		const char* name;
		bool no_randomize, page_zero, compat, skip_setsid;
		int nice;
		unsigned long preset;
		const char* persona;
		const char* session;
	};
	// 0x140000 is ADDR_NO_RANDOMIZE, 0x40000, together with MMAP_PAGE_ZERO, 0x100000; 0x200000 is
	// ADDR_COMPAT_LAYOUT. With setsid skipped, the probe stays in the session it inherited and
	// does not lead one. No nice level is below 0, since lowering it would need a privilege that
	// the jail lacks.
	const Case cases[] = {
	    {"defaults", false, false, false, false, 19, 0, "0", "yes"},
	    {"two_switches", true, true, false, false, 5, 0, "0x140000", "yes"},
	    {"compat_layout", false, false, true, true, 0, 0, "0x200000", "no"},
	    // All switches off: personality is not called, the preset stays.
	    {"untouched", false, false, false, false, 3, 0x40000, "0x40000", "yes"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		tvk_t tvk = rootTvk();
		tvk.cfg.set_persona_addr_no_randomize(c.no_randomize);
		tvk.cfg.set_persona_mmap_page_zero(c.page_zero);
		tvk.cfg.set_persona_addr_compat_layout(c.compat);
		tvk.cfg.set_skip_setsid(c.skip_setsid);
		tvk.cfg.set_nice_level(c.nice);
		JailSpec spec = probe();
		// Set in the child before the steps run, so the last case can tell a value left alone from
		// one reset to 0.
		spec.preset_persona = c.preset;
		JailRun run = runJail(&tvk, spec);
		ASSERT_EQ(run.code, 0) << run.log;
		auto r = run.report();
		EXPECT_EQ(r["personality"], c.persona);
		EXPECT_EQ(r["nice"], std::to_string(c.nice));
		EXPECT_EQ(r["session_leader"], c.session);
	}
}

TEST(ContainEnv, FailedPriorityOnlyWarns) {
	// Raising the priority needs CAP_SYS_NICE in the host's namespace.
	tvk_t tvk = rootTvk();
	tvk.uids = {{0, 99999, 1, false}};
	tvk.gids = {{0, 99999, 1, false}};
	tvk.cfg.set_nice_level(-5);
	JailRun run = runJail(&tvk, probe());
	ASSERT_EQ(run.code, 0) << run.log;
	EXPECT_NE(run.log.find("setpriority(-5): Permission denied"), std::string::npos) << run.log;
	// The jail keeps the niceness it inherited, which is that of the test process.
	EXPECT_EQ(run.report()["nice"], std::to_string(getpriority(PRIO_PROCESS, 0)));
}

// The same result whichever of the three methods marks the descriptors.
TEST(ContainFds, OnlyStandardAndPassedSurvive) {
	struct Case {
		const char* name;
		bool no_close_range, no_fd_dir;
		const char* in_log;
		const char* not_in_log;
	};
	const char kNoDir[] = "open('/proc/self/fd', O_DIRECTORY|O_RDONLY|O_CLOEXEC): Permission denied";
	// The forbidden text shows which method did the work. For "listing" it proves that the
	// directory could be opened; for "brute_force" the failed open must be logged, while the
	// message that no method worked must not.
	const Case cases[] = {
	    // The range method marks everything at once, one by one nothing.
	    {"range", false, false, "fd=50 will be passed", "will be closed before execve()"},
	    {"listing", true, false, "fd=51 will be closed before execve()", kNoDir},
	    {"brute_force", true, true, kNoDir, "with any known method"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		tvk_t tvk = rootTvk();
		tvk.openfds = {0, 1, 2, 50, 77};  // 77 is not open: skipped
		JailSpec spec = probe();
		// 50 is listed in openfds and has to survive. 51 and 300 are open but not listed, so they
		// must be gone in the probe, whichever method found them.
		spec.extra_fds = {50, 51, 300};
		spec.no_close_range = c.no_close_range;
		spec.no_fd_dir = c.no_fd_dir;
		JailRun run = runJail(&tvk, spec);
		ASSERT_EQ(run.code, 0) << run.log;
		EXPECT_EQ(run.report()["fds"], "0,1,2,50") << run.out;
		EXPECT_NE(run.log.find("fd=50 will be passed to the child process"), std::string::npos);
		EXPECT_NE(run.log.find(c.in_log), std::string::npos) << run.log;
		EXPECT_EQ(run.log.find(c.not_in_log), std::string::npos) << run.log;
	}
}

TEST(ContainFds, SilentAndStderrToNull) {
	struct Case {
		bool silent, to_null;
		const char* fd1;
		const char* fd2;
	};
	// In the last case stderr is not sent to null by its own switch, yet silent alone covers it.
	const Case cases[] = {
	    {true, true, "/dev/null", "/dev/null"},
	    {false, true, "pipe:", "/dev/null"},
	    {true, false, "/dev/null", "/dev/null"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(std::to_string(c.silent) + std::to_string(c.to_null));
		testutil::TempDir dir;
		tvk_t tvk = rootTvk();
		tvk.cfg.set_silent(c.silent);
		tvk.cfg.set_stderr_to_null(c.to_null);
		JailSpec spec = probe();
		// Standard output may be /dev/null here, so the probe writes to a file. It can create it
		// because rootTvk maps the test's own ids, which own the directory.
		spec.argv.push_back(dir.file("report"));
		JailRun run = runJail(&tvk, spec);
		ASSERT_EQ(run.code, 0) << run.log;
		// Replaces the captured output, so that report() parses the file instead.
		run.out = testutil::readFile(dir.file("report"));
		auto r = run.report();
		EXPECT_EQ(r["fd0"], "/dev/null");
		// Compares a prefix only: a pipe reads as "pipe:" followed by an inode number, which
		// differs from run to run.
		EXPECT_EQ(r["fd1"].substr(0, strlen(c.fd1)), c.fd1);
		EXPECT_EQ(r["fd2"], c.fd2);
		EXPECT_EQ(r["fds"], "0,1,2");
	}
}

TEST(ContainCpu, RandomSubsetOfAllowedCpus) {
	cpu_set_t own;
	ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
	const int n = CPU_COUNT(&own);
	// With a single CPU there is no smaller subset to choose, and n - 1 would be 0, which means no
	// limit.
	if (n < 2) {
		GTEST_SKIP() << "needs two CPUs";
	}
	const std::string all = ownStatus("Cpus_allowed_list");
	// With four CPUs these are 1, 3, 4, 5 and 0. Only the first two restrict anything; the other
	// three must leave the list as the test has it.
	for (int max : {1, n - 1, n, n + 1, 0}) {
		SCOPED_TRACE(max);
		tvk_t tvk = rootTvk();
		tvk.cfg.set_max_cpus(max);
		JailRun run = runJail(&tvk, probe());
		ASSERT_EQ(run.code, 0) << run.log;
		const std::string got = run.report()["Cpus_allowed_list"];
		if (max == 0 || max >= n) {
			EXPECT_EQ(got, all);
			continue;
		}
		// Count and check the CPUs of the list "a,b-c,...".
		int cpus = 0;
		std::istringstream in(got);
		std::string part;
		while (std::getline(in, part, ',')) {
			int lo = 0, hi = 0;
			// A single number fills only lo, so hi is set to it. The list "0-2,5" counts three
			// CPUs and then one, four in all.
			if (sscanf(part.c_str(), "%d-%d", &lo, &hi) != 2) {
				hi = lo;
			}
			for (int cpu = lo; cpu <= hi; cpu++, cpus++) {
				// The subset is random, so the test checks membership and the count instead of a
				// fixed list.
				EXPECT_TRUE(CPU_ISSET(cpu, &own)) << cpu;
			}
		}
		EXPECT_EQ(cpus, max) << got;
	}
	// One more run for the warning, because the loop above compares only the resulting CPU list.
	tvk_t tvk = rootTvk();
	tvk.cfg.set_max_cpus(n + 1);
	JailRun run = runJail(&tvk, probe());
	EXPECT_NE(run.log.find("Number of requested CPUs is bigger than number of available CPUs (" +
	                       std::to_string(n + 1) + " > " + std::to_string(n) + ")"),
	    std::string::npos)
	    << run.log;
}

TEST(ContainCpu, ListCpusInSet) {
	// 63 and 64 lie on both sides of a 64-bit word of the set, and 1023 is the last CPU that a
	// cpu_set_t can hold.
	const std::pair<std::vector<int>, const char*> cases[] = {
	    {{}, ""},
	    {{0}, "0"},
	    {{2, 5}, "2,5"},
	    {{0, 1, 2, 63, 64, 1023}, "0,1,2,63,64,1023"},
	};
	for (const auto& [cpus, want] : cases) {
		cpu_set_t set;
		CPU_ZERO(&set);
		for (int cpu : cpus) {
			CPU_SET(cpu, &set);
		}
		EXPECT_EQ(cpu::listCpusInSet(&set), want);
	}
}

TEST(ContainTsc, CounterFaultsOnlyWhenDisabled) {
	for (bool disable : {false, true}) {
		SCOPED_TRACE(disable);
		tvk_t tvk = rootTvk();
		tvk.cfg.set_disable_tsc(disable);
		JailSpec spec;
		spec.argv = {TSC_PROBE};
		JailRun run = runJail(&tvk, spec);
		if (disable) {
			// SIGSEGV is 11, so the code is 139; parentHalf passes it on unchanged. The empty
			// output shows that the program died before it could report.
			EXPECT_EQ(run.code, 128 + SIGSEGV) << run.log;
			EXPECT_EQ(run.out, "");
		} else {
			EXPECT_EQ(run.code, 0) << run.log;
			EXPECT_EQ(run.out, "tsc=ok nonzero\n");
		}
	}
}

TEST(ContainPid, DummyInitOnlyInExecveMode) {
	// A few rounds: the init must not outlive a program that ends at once.
	for (auto mode : {torvik::EXECVE, torvik::EXECVE, torvik::EXECVE, torvik::EXECVE, torvik::ONCE}) {
		SCOPED_TRACE(mode);
		tvk_t tvk = rootTvk();
		tvk.cfg.set_mode(mode);
		JailSpec spec = probe();
		spec.argv.push_back("fork");
		JailRun run = runJail(&tvk, spec);
		ASSERT_EQ(run.code, 0) << run.log;
		// The dummy init is pid 1 of the new namespace.
		EXPECT_EQ(run.out, mode == torvik::EXECVE ? "child_pid=2\n" : "child_pid=1\n");
		// An init that lived on would hold the output pipe open, and runJail would time out
		// instead of seeing its end.
		EXPECT_TRUE(run.out_closed) << "a process of the jail is left behind";
		// Compares two truth values, so the message must be there in EXECVE mode and must be
		// absent in the other.
		EXPECT_EQ(run.log.find("Created a dummy 'init' process with PID=") != std::string::npos,
		    mode == torvik::EXECVE);
	}
}

TEST(ContainFds, MakeFdCoe) {
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	EXPECT_TRUE(contain::containMakeFdCOE(p[0], false));
	// false marks the descriptor to be closed at the exec; true below takes the mark away again,
	// so that the program receives it.
	EXPECT_EQ(fcntl(p[0], F_GETFD), FD_CLOEXEC);
	EXPECT_TRUE(contain::containMakeFdCOE(p[0], true));
	EXPECT_EQ(fcntl(p[0], F_GETFD), 0);
	close(p[0]);
	close(p[1]);
	// Not open: nothing to do, no error.
	EXPECT_TRUE(contain::containMakeFdCOE(p[0], false));
}

}  // namespace

namespace {

using containtest::FixtureUser;

TEST(ContainUnprivileged, DirectMapsDenySetgroups) {
	FixtureUser user;
	ASSERT_TRUE(user.ok()) << "useradd failed";
	tvk_t tvk = rootTvk();
	// Without privileges the kernel accepts a direct map only as one line of count 1 for the
	// writer's own id, and a gid map only after setgroups was denied.
	tvk.uids = {{0, user.uid, 1, false}};
	tvk.gids = {{0, user.gid, 1, false}};
	JailSpec spec = probe();
	spec.as_user = &user;
	JailRun run = runJail(&tvk, spec);
	ASSERT_EQ(run.code, 0) << run.log;
	auto r = run.report();
	EXPECT_EQ(r["setgroups"], "deny|");
	EXPECT_EQ(r["uid_map"], "0 " + std::to_string(user.uid) + " 1|");
	EXPECT_EQ(r["gid_map"], "0 " + std::to_string(user.gid) + " 1|");
	// Inside, the fixture user appears as root, though the capability sets were still emptied, as
	// the bounding set below shows.
	EXPECT_EQ(r["uid"], "0,0,0");
	EXPECT_EQ(r["gid"], "0,0,0");
	// With setgroups denied, the empty group list is not an error.
	EXPECT_NE(run.log.find("setgroups(0, []) failed: Operation not permitted"), std::string::npos)
	    << run.log;
	EXPECT_EQ(r["CapBnd"], kNoCaps);
}

TEST(ContainUnprivileged, SetUidProgramsWriteMaps) {
	FixtureUser user;
	ASSERT_TRUE(user.ok()) << "useradd failed";
	tvk_t tvk = rootTvk();
	// The fourth field hands both entries to newuidmap. Inside ids 1 to 1000 fall on the user's
	// range from /etc/subuid; such a range cannot be written directly without privileges.
	tvk.uids = {{0, user.uid, 1, true}, {1, user.subuid, 1000, true}};
	tvk.gids = {{0, user.gid, 1, true}, {1, user.subgid, 1000, true}};
	tvk.cfg.add_cap("CAP_NET_RAW");
	JailSpec spec = probe();
	spec.as_user = &user;
	JailRun run = runJail(&tvk, spec);
	ASSERT_EQ(run.code, 0) << run.log;
	auto r = run.report();
	// Only set-uid entries: the launcher leaves setgroups alone.
	EXPECT_EQ(r["setgroups"], "allow|");
	EXPECT_EQ(r["uid_map"], "0 " + std::to_string(user.uid) + " 1|1 " +
	                            std::to_string(user.subuid) + " 1000|");
	EXPECT_EQ(r["gid_map"], "0 " + std::to_string(user.gid) + " 1|1 " +
	                            std::to_string(user.subgid) + " 1000|");
	EXPECT_EQ(r["uid"], "0,0,0");
	EXPECT_EQ(r["CapAmb"], kNetRaw);
	// This message belongs to the direct write, so its absence shows that the set-uid programs
	// wrote both maps.
	EXPECT_EQ(run.log.find("Writing '"), std::string::npos) << run.log;
}

TEST(ContainUnprivileged, MixedGidMapsStopAtTheSetUidProgram) {
	FixtureUser user;
	ASSERT_TRUE(user.ok()) << "useradd failed";
	tvk_t tvk = rootTvk();
	tvk.uids = {{0, user.uid, 1, false}};
	// The first gid entry is written by the launcher, the second is left to newgidmap. The uid map
	// is plain, so a failure can only come from the gid side.
	tvk.gids = {{0, user.gid, 1, false}, {1, user.subgid, 10, true}};
	JailSpec spec = probe();
	spec.as_user = &user;
	JailRun run = runJail(&tvk, spec);
	// The direct line went in first; a map file takes one write only, so
	// newgidmap fails and the launch stops before the uid map.
	EXPECT_EQ(run.code, 100 + containtest::kParentMaps) << run.log;
	// The probe never ran, so the state comes from what the parent half read in procfs before it
	// killed the child. Denying setgroups had already happened and is not undone.
	EXPECT_EQ(run.parent_setgroups, "deny\n");
	EXPECT_EQ(squeeze(run.parent_gid_map), "0 " + std::to_string(user.gid) + " 1\n");
	EXPECT_NE(run.log.find("gidMapExternal():"), std::string::npos) << run.log;
	EXPECT_NE(run.log.find("'/usr/bin/newgidmap' failed"), std::string::npos) << run.log;
	// Gid maps come before uid maps; a mention of uid_map would mean that the launcher went on
	// after the failure.
	EXPECT_EQ(run.log.find("uid_map"), std::string::npos) << run.log;
	EXPECT_EQ(run.out, "");
}

TEST(ContainUnprivileged, CapabilityOutsidePermittedSetStopsTheLaunch) {
	FixtureUser user;
	ASSERT_TRUE(user.ok()) << "useradd failed";
	tvk_t tvk = rootTvk();
	// All four switches are off because a user without privileges may not unshare the other
	// namespaces without a user namespace. The launch would end at unshare and not at the step
	// under test.
	tvk.cfg.set_clone_newuser(false);
	tvk.cfg.set_clone_newuts(false);
	tvk.cfg.set_clone_newpid(false);
	tvk.cfg.set_clone_newipc(false);
	tvk.uids = {{user.uid, user.uid, 1, false}};
	tvk.gids = {{user.gid, user.gid, 1, false}};
	// Without a user namespace the fixture user has no capabilities at all, so this one cannot be
	// passed on.
	tvk.cfg.add_cap("CAP_NET_RAW");
	JailSpec spec = probe();
	spec.as_user = &user;
	JailRun run = runJail(&tvk, spec);
	// kDropPrivs is 5, so the code is 105. The earlier steps passed, and the exec was not reached.
	EXPECT_EQ(run.code, 100 + containtest::kDropPrivs) << run.log;
	EXPECT_NE(run.log.find("Capability CAP_NET_RAW is not permitted in the namespace"),
	    std::string::npos)
	    << run.log;
	// The launcher's own ids are kept: a non-root launcher without a user
	// namespace changes none.
	EXPECT_EQ(run.log.find("setresuid("), std::string::npos) << run.log;
	EXPECT_EQ(run.out, "");
}

}  // namespace
