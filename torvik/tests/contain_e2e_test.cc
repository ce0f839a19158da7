// The containment steps in jails started by the launcher itself: a
// configuration file in, the probe's report out.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "contain_jail.h"
#include "test_util.h"

namespace {

using testutil::Child;
using testutil::TempDir;

// The host's tree, read-only, as the jail's; the network set-up belongs to
// other steps: left out here.
constexpr char kBase[] = R"(
mount { src: "/" dst: "/" is_bind: true is_dir: true }
clone_newnet: false
log_level: DEBUG
)";

struct Launch {
	int code;
	std::string out;
	std::string err;
};

// Runs the launcher with kBase + cfg on the probe; prefix (e.g. setpriv and
// its switches) goes in front of the launcher.
Launch launch(const std::string& cfg, const std::vector<std::string>& prefix = {},
    const std::string& program = CONTAIN_PROBE) {
	TempDir dir;
	chmod(dir.path().c_str(), 0755);
	const std::string path = dir.file("jail.cfg");
	testutil::writeFile(path, kBase + cfg);
	chmod(path.c_str(), 0644);
	std::vector<std::string> argv = prefix;
	for (const std::string& a : {std::string(TORVIK_BIN), std::string("--config"), path}) {
		argv.push_back(a);
	}
	argv.push_back("--");
	argv.push_back(program);
	Child child(argv);
	int status = child.wait();
	return {testutil::exitCode(status), child.out(), child.err()};
}

TEST(ContainLaunch, ProbeReportsTheConfiguration) {
	// A descriptor passed to the program and one that is not.
	int passed = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 40);
	int kept_back = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 41);
	ASSERT_EQ(passed, 40);
	ASSERT_EQ(kept_back, 41);
	cpu_set_t own;
	ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
	const bool many_cpus = CPU_COUNT(&own) > 1;
	Launch l = launch(R"(
hostname: "e2e-host"
uidmap { inside_id: "1000" outside_id: "" count: 1 }
gidmap { inside_id: "1001" outside_id: "" count: 1 }
cap: "CAP_NET_RAW"
cap: "CAP_SYS_TIME"
max_cpus: 1
nice_level: 7
persona_addr_no_randomize: true
rlimit_nofile: 64
rlimit_as_type: INF
rlimit_cpu: 30
pass_fd: 40
)");
	close(passed);
	close(kept_back);
	ASSERT_EQ(l.code, 0) << l.err;
	auto r = containtest::parseReport(l.out);
	EXPECT_EQ(r["uid"], "1000,1000,1000");
	EXPECT_EQ(r["gid"], "1001,1001,1001");
	EXPECT_EQ(r["uid_map"], "1000 " + std::to_string(getuid()) + " 1|");
	EXPECT_EQ(r["gid_map"], "1001 " + std::to_string(getgid()) + " 1|");
	EXPECT_EQ(r["hostname"], "e2e-host");
	EXPECT_EQ(r["CapAmb"], "0000000002002000");
	EXPECT_EQ(r["CapBnd"], "0000000002002000");
	EXPECT_EQ(r["NoNewPrivs"], "1");
	if (many_cpus) {
		EXPECT_EQ(r["Cpus_allowed_list"].find_first_of(",-"), std::string::npos)
		    << r["Cpus_allowed_list"];
	}
	EXPECT_EQ(r["nice"], "7");
	EXPECT_EQ(r["personality"], "0x40000");
	EXPECT_EQ(r["session_leader"], "yes");
	EXPECT_EQ(r["fds"], "0,1,2,40");
	EXPECT_EQ(r["limit.Max_open_files"], "64/64");
	EXPECT_EQ(r["limit.Max_address_space"], "unlimited/unlimited");
	EXPECT_EQ(r["limit.Max_cpu_time"], "30/30");
	EXPECT_EQ(r["limit.Max_core_file_size"], "0/0");
}

TEST(ContainLaunch, KeepCapsAndSkipSetsid) {
	Launch l = launch(R"(
keep_caps: true
skip_setsid: true
disable_no_new_privs: true
)");
	ASSERT_EQ(l.code, 0) << l.err;
	auto r = containtest::parseReport(l.out);
	// Root inside: the program holds every capability, as ambient too.
	EXPECT_EQ(r["CapAmb"], "000001ffffffffff");
	EXPECT_EQ(r["CapEff"], "000001ffffffffff");
	EXPECT_EQ(r["CapBnd"], "000001ffffffffff");
	EXPECT_EQ(r["NoNewPrivs"], "0");
	EXPECT_EQ(r["session_leader"], "no");
}

TEST(ContainLaunch, FailedStepEndsTheLaunch) {
	Launch l = launch(R"(
cap: "CAP_FOO"
hostname: "0123456789012345678901234567890123456789012345678901234567890123456789"
)");
	EXPECT_EQ(l.code, 255) << l.err;
	EXPECT_EQ(l.out, "");
	EXPECT_NE(l.err.find("sethostname('0123456789"), std::string::npos) << l.err;
	// The capability step comes later: it never ran.
	EXPECT_EQ(l.err.find("Unknown capability"), std::string::npos) << l.err;
}

TEST(ContainLaunch, WarningsDoNotStopTheLaunch) {
	// Raising the priority needs CAP_SYS_NICE in the host's namespace.
	Launch l = launch(R"(
cap: "CAP_FOO"
nice_level: -3
)");
	ASSERT_EQ(l.code, 0) << l.err;
	EXPECT_NE(l.err.find("Unknown capability: 'CAP_FOO'"), std::string::npos) << l.err;
	EXPECT_NE(l.err.find("setpriority(-3): Permission denied"), std::string::npos) << l.err;
	EXPECT_EQ(containtest::parseReport(l.out)["CapAmb"], "0000000000000000");
}

TEST(ContainLaunch, DisableTscMakesTheCounterFault) {
	Launch plain = launch("", {}, TSC_PROBE);
	EXPECT_EQ(plain.code, 0) << plain.err;
	EXPECT_EQ(plain.out, "tsc=ok nonzero\n");
	Launch off = launch("disable_tsc: true\n", {}, TSC_PROBE);
	EXPECT_NE(off.err.find("terminated with signal: SIGSEGV (11)"), std::string::npos) << off.err;
	EXPECT_EQ(off.out, "");
}

// Mode EXECVE: the launcher writes its own maps from inside the new user
// namespace, where root has no say over the parent's gids: the map needs
// setgroups denied.
TEST(ContainLaunch, ExecveModeWritesOwnMaps) {
	Launch l = launch("mode: EXECVE\n");
	ASSERT_EQ(l.code, 0) << l.err;
	auto r = containtest::parseReport(l.out);
	EXPECT_EQ(r["uid_map"], "0 " + std::to_string(getuid()) + " 1|");
	EXPECT_EQ(r["gid_map"], "0 " + std::to_string(getgid()) + " 1|");
	EXPECT_EQ(r["setgroups"], "deny|");
	EXPECT_EQ(r["uid"], "0,0,0");
	EXPECT_EQ(r["CapBnd"], "0000000000000000");
}

TEST(ContainLaunch, UnprivilegedUserWithSetUidPrograms) {
	containtest::FixtureUser user;
	ASSERT_TRUE(user.ok()) << "useradd failed";
	const std::string u = std::to_string(user.uid);
	const std::string g = std::to_string(user.gid);
	const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=" + u,
	    "--regid=" + g, "--clear-groups"};
	struct Case {
		const char* name;
		std::string maps;
		const char* setgroups;
		std::string uid_map;
		std::string gid_map;
	};
	const Case cases[] = {
	    {"direct",
	        "uidmap { inside_id: \"0\" outside_id: \"" + u +
	            "\" }\n"
	            "gidmap { inside_id: \"0\" outside_id: \"" +
	            g + "\" }\n",
	        "deny|", "0 " + u + " 1|", "0 " + g + " 1|"},
	    {"newidmap",
	        "uidmap { inside_id: \"0\" outside_id: \"" + u +
	            "\" use_newidmap: true }\n"
	            "uidmap { inside_id: \"1\" outside_id: \"" +
	            std::to_string(user.subuid) +
	            "\" count: 100 use_newidmap: true }\n"
	            "gidmap { inside_id: \"0\" outside_id: \"" +
	            g +
	            "\" use_newidmap: true }\n"
	            "gidmap { inside_id: \"1\" outside_id: \"" +
	            std::to_string(user.subgid) + "\" count: 100 use_newidmap: true }\n",
	        // newgidmap itself allows setgroups when subordinate gids are mapped.
	        "allow|", "0 " + u + " 1|1 " + std::to_string(user.subuid) + " 100|",
	        "0 " + g + " 1|1 " + std::to_string(user.subgid) + " 100|"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		Launch l = launch(c.maps + "cap: \"CAP_NET_RAW\"\n", as_user);
		ASSERT_EQ(l.code, 0) << l.err;
		auto r = containtest::parseReport(l.out);
		EXPECT_EQ(r["setgroups"], c.setgroups);
		EXPECT_EQ(r["uid_map"], c.uid_map);
		EXPECT_EQ(r["gid_map"], c.gid_map);
		EXPECT_EQ(r["uid"], "0,0,0");
		EXPECT_EQ(r["CapAmb"], "0000000000002000");
	}
}

}  // namespace
