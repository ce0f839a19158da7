// The command line: every option's effect on the record, the checks of option
// values, the help text and the jail-parameter log lines.
#include "cmdline.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logs.h"
#include "mnt.h"
#include "mnt_newapi.h"
#include "test_util.h"
#include "torvik.h"
#include "util.h"

// Found by argument lookup, so beside idmap_t.
inline bool operator==(const idmap_t& a, const idmap_t& b) {
	// use_newidmap takes part in the comparison, so a map given with -u differs from one with the
	// same three numbers given with -U.
	return a.inside_id == b.inside_id && a.outside_id == b.outside_id && a.count == b.count &&
	       a.use_newidmap == b.use_newidmap;
}

// gtest calls this when an ElementsAre on a map list fails; without it the elements would be shown
// as raw bytes. The flag prints as 0 or 1, so "-u 5:1000:2" reads {5, 1000, 2, 0}.
inline void PrintTo(const idmap_t& m, std::ostream* os) {
	*os << "{" << m.inside_id << ", " << m.outside_id << ", " << m.count << ", "
	    << m.use_newidmap << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The operands when a case names none.
const std::vector<std::string> kCmd = {"--", "/bin/true"};

// Parses "torvik" + args (+ kCmd when args hold no "--") in this process.
std::unique_ptr<tvk_t> parse(std::vector<std::string> args) {
	// A "--" among the arguments leaves the list as it stands, so a case can bring its own command
	// or, with a trailing "--", have none beyond its operands. Otherwise kCmd supplies a program,
	// since a parse without a command fails.
	if (std::find(args.begin(), args.end(), "--") == args.end()) {
		args.insert(args.end(), kCmd.begin(), kCmd.end());
	}
	// parseArgs expects the program name in argv[0]. It has to go in before the pointers below are
	// taken, because an insert moves the strings.
	args.insert(args.begin(), "torvik");
	// Holds bare pointers into args, so args must neither grow nor be reordered from here until
	// parseArgs has returned.
	std::vector<char*> argv;
	for (auto& a : args) {
		// data() on a non-const string gives a writable char*, which an argv needs; c_str() would
		// need a cast.
		argv.push_back(a.data());
	}
	// The terminating null pointer that an argv has by convention. It is not counted in argc,
	// which comes from args.size().
	argv.push_back(nullptr);
	// The returned record belongs to the caller through the unique_ptr. A failed parse shows up as
	// a null pointer, so callers check for it before they look inside.
	return std::unique_ptr<tvk_t>(cmdline::parseArgs((int)args.size(), argv.data()));
}

// Splits at newlines and drops them. Empty lines inside the text are kept, but a final newline
// adds no extra entry: "a\n\nb\n" gives "a", "", "b", and an empty text gives an empty list.
std::vector<std::string> lines(const std::string& text) {
	std::vector<std::string> out;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		// The last piece has no newline behind it; it is still kept, so output that breaks off in
		// the middle of a line stays visible to the checks.
		if (nl == std::string::npos) {
			out.push_back(text.substr(pos));
			break;
		}
		out.push_back(text.substr(pos, nl - pos));
		pos = nl + 1;
	}
	return out;
}

// Whether log holds a line of level letter ll from function fn whose message
// is exactly msg.
bool hasLogLine(const std::string& log, char ll, const std::string& fn, const std::string& msg) {
	for (const auto& line : lines(log)) {
		// rfind with position 0 can match at the start of the line alone, which makes it a prefix
		// test: the line must begin with, say, "[E]".
		if (line.rfind(std::string("[") + ll + "]", 0) != 0) {
			continue;
		}
		// An empty fn skips this test, for callers that do not care where a line was logged. The
		// "] " before and the "():" behind the name demand the whole name, so "parseRLimit" does
		// not match a line from "parseRLimitType".
		if (!fn.empty() && line.find("] " + fn + "():") == std::string::npos) {
			continue;
		}
		// The message is compared with the end of the line, so text behind it makes the match
		// fail. The blank in front makes the match begin at a word boundary. A message that spans
		// several lines cannot match, since the log was split first.
		const std::string tail = " " + msg;
		// The length test has to come first: for a line shorter than the tail the unsigned
		// subtraction would wrap to a huge position and compare() would throw.
		if (line.size() >= tail.size() &&
		    line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
			return true;
		}
	}
	return false;
}

// Runs the launcher binary as a child process, where parse() works inside the test. Cases that
// check an exit status, the standard streams or the jailed program need this one, and a launcher
// that exits does not take the test down with it.
std::unique_ptr<testutil::Child> runTorvik(const std::vector<std::string>& args,
    const std::vector<std::string>& env = {}) {
	// The binary's path serves as argv[0] as well, which is why the usage line in the help test is
	// expected to show TORVIK_BIN.
	std::vector<std::string> argv = {TORVIK_BIN};
	argv.insert(argv.end(), args.begin(), args.end());
	return std::make_unique<testutil::Child>(argv, -1, env);
}

// ---------------------------------------------------------------------------
// Options -> record

struct FieldCase {
	// Handed to parse(), so a row without "--" runs with kCmd behind its options.
	std::vector<std::string> args;
	// Text form of the configuration fields the options must set (and mark
	// present); fields it does not name are not compared.
	const char* cfg;
	// Members of the record outside the configuration.
	// The log level is the one the options left.
	std::function<void(const tvk_t&, logs::llevel_t level)> check = nullptr;
};

// The identity map of a launch without user options: one id, the same inside and outside, taken
// from the real uid and not marked for newuidmap.
const idmap_t ownUid() {
	return {getuid(), getuid(), 1, false};
}
// The group counterpart. The two lists are filled independently: -u alone leaves the group list at
// this default, and -g alone leaves the user list at ownUid().
const idmap_t ownGid() {
	return {getgid(), getgid(), 1, false};
}

// Numbers take the C prefixes: "0x10" is 16 and "010" is 8. Values too wide for a 32-bit field are
// cut to their low bits: port 4294967297 is 2^32 + 1 and becomes 1, and a time limit of -1 becomes
// 4294967295. Where the expected text is empty, the check function carries the whole expectation.
const FieldCase kFieldCases[] = {
    // Run mode: only the first letter counts; a port selects LISTEN in its place.
    {{"-M", "l"}, "mode: LISTEN"},
    {{"-Mo"}, "mode: ONCE"},
    {{"--mode", "r"}, "mode: RERUN"},
    {{"-M", "e"}, "mode: EXECVE"},
    {{"-M", "once"}, "mode: ONCE"},
    {{"-M", "lol"}, "mode: LISTEN"},
    {{"-Mo", "-p", "80"}, "mode: LISTEN port: 80"},
    {{"-p", "80", "-Mo"}, "mode: ONCE port: 80"},
    {{"-p", "0x10"}, "mode: LISTEN port: 16"},
    {{"--port", "010"}, "port: 8"},
    {{"-p", ""}, "mode: LISTEN port: 0"},
    {{"-p", "4294967297"}, "port: 1"},
    // The program: operands win over exec_file; operands may stand between options.
    {{"-x", "/bin/true", "--", "/bin/false", "-a"}, "exec_bin { path: '/bin/false' }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_THAT(t.argv, ElementsAre("/bin/false", "-a")); }},
    {{"-x", "/bin/echo", "--"}, "exec_bin { path: '/bin/echo' }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_THAT(t.argv, IsEmpty()); }},
    {{"/bin/echo", "-H", "box", "hi", "--"}, "hostname: 'box' exec_bin { path: '/bin/echo' }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_THAT(t.argv, ElementsAre("/bin/echo", "hi")); }},
    {{"--execute_fd", "--", "/bin/true"}, "exec_bin { path: '/bin/true' exec_fd: true }",
        [](const tvk_t& t, logs::llevel_t) {
	        // With --execute_fd the program is opened during the parse, and parse() runs in the
	        // test process, so the descriptor is a live one here.
	        EXPECT_GE(t.exec_fd, 0);
	        // The record's descriptor is closed by hand, otherwise it would stay open in the test
	        // process for the rest of the run.
	        close(t.exec_fd);
        }},
    // Text, number and flag fields of their own name; a later option wins.
    {{"-H", "a", "--hostname", "b"}, "hostname: 'b'"},
    {{"-D", "/tmp"}, "cwd: '/tmp'"},
    {{"--bindhost", "127.0.0.1"}, "bindhost: '127.0.0.1'"},
    {{"--max_conns", "0x20", "-i", "010"}, "max_conns: 32 max_conns_per_ip: 8"},
    {{"-t", "5", "--max_cpus", "2"}, "time_limit: 5 max_cpus: 2"},
    {{"-t", "-1"}, "time_limit: 4294967295"},
    {{"-L", "2", "-d"}, "daemon: true"},
    {{"--no_pivotroot", "-e", "--keep_caps", "--silent", "--stderr_to_null",
         "--skip_setsid", "--disable_no_new_privs", "--forward_signals", "--disable_tsc"},
        "no_pivotroot: true keep_env: true keep_caps: true silent: true stderr_to_null: true "
        "skip_setsid: true disable_no_new_privs: true forward_signals: true disable_tsc: true"},
    {{"--persona_addr_compat_layout", "--persona_mmap_page_zero",
         "--persona_read_implies_exec", "--persona_addr_limit_3gb",
         "--persona_addr_no_randomize"},
        "persona_addr_compat_layout: true persona_mmap_page_zero: true "
        "persona_read_implies_exec: true persona_addr_limit_3gb: true "
        "persona_addr_no_randomize: true"},
    {{"-N", "--disable_clone_newuser", "--disable_clone_newns", "--disable_clone_newpid",
         "--disable_clone_newipc", "--disable_clone_newuts", "--disable_clone_newcgroup",
         "--enable_clone_newtime"},
        "clone_newnet: false clone_newuser: false clone_newns: false clone_newpid: false "
        "clone_newipc: false clone_newuts: false clone_newcgroup: false clone_newtime: true"},
    {{"--nice_level", "-5", "--oom_score_adj", "-1000"}, "nice_level: -5 oom_score_adj: -1000"},
    // Environment: NAME=value as given, a bare set NAME copied, an unset one dropped.
    {{"-E", "A=", "--env", "TVK_TEST_SET", "-E", "TVK_TEST_UNSET", "-E", "B=1=2"},
        "envar: 'A=' envar: 'TVK_TEST_SET=from-launcher' envar: 'B=1=2'",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_EQ(t.cfg.envar_size(), 3); }},
    {{"--cap", "CAP_NET_ADMIN", "--cap", "CAP_SYS_PTRACE"},
        "cap: 'CAP_NET_ADMIN' cap: 'CAP_SYS_PTRACE'"},
    // Descriptors to pass accumulate behind 0, 1 and 2; the field stays empty.
    {{"--pass_fd", "7", "--pass_fd", "0x5"}, "",
        [](const tvk_t& t, logs::llevel_t) {
	        // The list keeps the order of the options and is not sorted, so 7 stands before 5;
	        // "0x5" is read as hexadecimal.
	        EXPECT_THAT(t.openfds, ElementsAre(0, 1, 2, 7, 5));
	        EXPECT_EQ(t.cfg.pass_fd_size(), 0);
        }},
    // Resource limits: the kind always, the raw number only for VALUE.
    {{"--rlimit_as", "512"}, "rlimit_as: 512 rlimit_as_type: VALUE"},
    {{"--rlimit_core", "HARD"}, "rlimit_core_type: HARD",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_FALSE(t.cfg.has_rlimit_core()); }},
    {{"--rlimit_cpu", "inf", "--rlimit_fsize", "Def", "--rlimit_nofile", "max"},
        "rlimit_cpu_type: INF rlimit_fsize_type: SOFT rlimit_nofile_type: HARD",
        [](const tvk_t& t, logs::llevel_t) {
	        // The comparison with the expected text skips fields which that text does not name, so
	        // a number that should be absent has to be ruled out by hand.
	        EXPECT_FALSE(t.cfg.has_rlimit_cpu());
	        EXPECT_FALSE(t.cfg.has_rlimit_fsize());
        }},
    {{"--rlimit_nproc", "SOFT", "--rlimit_stack", "0x10", "--rlimit_memlock", "iNf",
         "--rlimit_rtprio", "010", "--rlimit_msgqueue", "hard"},
        "rlimit_nproc_type: SOFT rlimit_stack: 16 rlimit_stack_type: VALUE "
        "rlimit_memlock_type: INF rlimit_rtprio: 8 rlimit_rtprio_type: VALUE "
        "rlimit_msgqueue_type: HARD"},
    {{"--rlimit_as", "1", "--rlimit_as", "soft"}, "rlimit_as: 1 rlimit_as_type: SOFT"},
    {{"--disable_rlimits"}, "disable_rl: true"},
    // Id maps keep their order; the default identity map only for an empty list.
    {{}, "",
        [](const tvk_t& t, logs::llevel_t) {
	        // No user or group option was given, so both lists hold just the identity map.
	        EXPECT_THAT(t.uids, ElementsAre(ownUid()));
	        EXPECT_THAT(t.gids, ElementsAre(ownGid()));
	        // The launcher's own ids are recorded next to the maps, real and effective apart,
	        // since the two differ in a set-user-ID run.
	        EXPECT_EQ(t.orig_uid, getuid());
	        EXPECT_EQ(t.orig_euid, geteuid());
        }},
    {{"-u", "1000"}, "",
        [](const tvk_t& t, logs::llevel_t) {
	        // A lone number is the inside id. The outside id falls back to the caller's uid and
	        // the count to 1.
	        EXPECT_THAT(t.uids, ElementsAre(idmap_t{1000, getuid(), 1, false}));
	        EXPECT_THAT(t.gids, ElementsAre(ownGid()));
        }},
    {{"--user", "0:1000:1", "-u", "1:2:0x10:junk"}, "",
        [](const tvk_t& t, logs::llevel_t) {
	        // The count accepts hexadecimal, so 0x10 is 16, and a fourth part such as "junk" is
	        // ignored. Both maps stay in option order, and no identity map is added to a list that
	        // has entries.
	        EXPECT_THAT(t.uids,
	            ElementsAre(idmap_t{0, 1000, 1, false}, idmap_t{1, 2, 16, false}));
        }},
    {{"-g", "5:6:7"}, "",
        [](const tvk_t& t, logs::llevel_t) {
	        EXPECT_THAT(t.uids, ElementsAre(ownUid()));
	        EXPECT_THAT(t.gids, ElementsAre(idmap_t{5, 6, 7, false}));
        }},
    {{"-U", "0:1000:10", "--uid_mapping", "1:2:3", "-G", "0:1000:2", "--gid_mapping", "3:4"},
        "",
        [](const tvk_t& t, logs::llevel_t) {
	        // -U and -G set use_newidmap. A missing count is 1 here too, so "3:4" becomes {3, 4,
	        // 1, true}.
	        EXPECT_THAT(t.uids, ElementsAre(idmap_t{0, 1000, 10, true}, idmap_t{1, 2, 3, true}));
	        EXPECT_THAT(t.gids, ElementsAre(idmap_t{0, 1000, 2, true}, idmap_t{3, 4, 1, true}));
        }},
    // Mount points, in option order, procfs last.
    {{"-R", "/lib", "-R", "/lib:", "--bindmount_ro", "/a:/b"},
        "mount { src: '/lib' dst: '/lib' is_bind: true rw: false }"
        "mount { src: '/lib' dst: '/lib' is_bind: true rw: false }"
        "mount { src: '/a' dst: '/b' is_bind: true rw: false }"
        "mount { dst: '/proc' fstype: 'proc' rw: false is_dir: true }"},
    {{"-B", "/a:/b:noexec:extra", "--bindmount", "/c", "--disable_proc"},
        "mount { src: '/a' dst: '/b' is_bind: true rw: true options: 'noexec' }"
        "mount { src: '/c' dst: '/c' is_bind: true rw: true options: '' }"},
    {{"-T", "/tmp", "--disable_proc"},
        "mount { dst: '/tmp' fstype: 'tmpfs' options: 'size=4194304' rw: true is_dir: true }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_FALSE(t.cfg.mount(0).has_src()); }},
    {{"-m", "none:/tmp:tmpfs:size=1:mode=700", "--mount", "/dev", "--disable_proc"},
        "mount { src: 'none' dst: '/tmp' fstype: 'tmpfs' options: 'size=1:mode=700' rw: true }"
        "mount { src: '/dev' dst: '/dev' fstype: '' options: '' rw: true }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_FALSE(t.cfg.mount(0).is_bind()); }},
    {{"-s", "/proc/self/fd:/dev/fd", "--symlink", "/x", "--disable_proc"},
        "mount { src: '/proc/self/fd' dst: '/dev/fd' is_symlink: true rw: true }"
        "mount { src: '/x' dst: '/x' is_symlink: true rw: true }"},
    {{"-B", "/a", "--chroot", "/srv/root", "-B", "/b"},
        "mount { src: '/srv/root' dst: '/' is_bind: true rw: false is_dir: true }"
        "mount { src: '/a' dst: '/a' is_bind: true rw: true }"
        "mount { src: '/b' dst: '/b' is_bind: true rw: true }"
        "mount { dst: '/proc' fstype: 'proc' rw: false is_dir: true }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_EQ(t.chroot, "/srv/root"); }},
    {{"-c", "/srv/root", "--rw", "--disable_proc"},
        "mount_proc: false mount { src: '/srv/root' dst: '/' is_bind: true rw: true is_dir: "
        "true }",
        [](const tvk_t& t, logs::llevel_t) {
	        // --rw stands behind -c in this row and still turns the root mount writable, as the
	        // expected mount's rw: true shows.
	        EXPECT_TRUE(t.root_rw);
	        // A disabled procfs is recorded as an empty proc_path, and no /proc entry joins the
	        // mount list.
	        EXPECT_EQ(t.proc_path, "");
        }},
    {{"--proc_path", "/p", "--proc_rw"},
        "mount_proc: true mount { dst: '/p' fstype: 'proc' rw: true is_dir: true }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_FALSE(t.cfg.mount(0).has_src()); }},
    {{"--disable_proc", "--proc_path", "/proc2"}, "mount_proc: true",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_EQ(t.proc_path, "/proc2"); }},
    {{"--disable_proc"}, "mount_proc: false",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_EQ(t.cfg.mount_size(), 0); }},
    {{"--experimental_mnt", "NEW"}, "",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_TRUE(t.use_new_mount_api); }},
    {{"--experimental_mnt", "new", "--experimental_mnt", "Old"}, "",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_FALSE(t.use_new_mount_api); }},
    {{"--experimental_mnt", "auto"}, "",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_EQ(t.use_new_mount_api, mnt::newapi::isAvailable()); }},
    // System-call policy.
    {{"-P", "/etc/p.moxel", "--seccomp_string", "a", "--seccomp_string", "b", "--seccomp_log",
         "--seccomp_unotify", "--seccomp_unotify_report", "/tmp/r"},
        "seccomp_policy_file: '/etc/p.moxel' seccomp_string: 'a' seccomp_string: 'b' "
        "seccomp_log: true seccomp_unotify: true seccomp_unotify_report: '/tmp/r'"},
    // Cgroups. The pid limit keeps all 64 bits.
    {{"--cgroup_mem_max", "0x1000", "--cgroup_mem_swap_max", "-5", "--cgroup_mem_mount", "/m",
         "--cgroup_mem_parent", "P1"},
        "cgroup_mem_max: 4096 cgroup_mem_swap_max: -5 cgroup_mem_mount: '/m' "
        "cgroup_mem_parent: 'P1'"},
    {{"--cgroup_mem_memsw_max", "1"}, "cgroup_mem_memsw_max: 1"},
    {{"--cgroup_pids_max", "4294967297", "--cgroup_pids_mount", "/p", "--cgroup_pids_parent",
         "P2"},
        "cgroup_pids_max: 4294967297 cgroup_pids_mount: '/p' cgroup_pids_parent: 'P2'"},
    {{"--cgroup_net_cls_classid", "0x100001", "--cgroup_net_cls_mount", "/n",
         "--cgroup_net_cls_parent", "P3"},
        "cgroup_net_cls_classid: 1048577 cgroup_net_cls_mount: '/n' "
        "cgroup_net_cls_parent: 'P3'"},
    {{"--cgroup_cpu_ms_per_sec", "100", "--cgroup_cpu_mount", "/c", "--cgroup_cpu_parent",
         "P4"},
        "cgroup_cpu_ms_per_sec: 100 cgroup_cpu_mount: '/c' cgroup_cpu_parent: 'P4'"},
    {{"--cgroupv2_mount", "/sys/fs/cgroup/unified", "--use_cgroupv2", "--detect_cgroupv2"},
        "cgroupv2_mount: '/sys/fs/cgroup/unified' use_cgroupv2: true detect_cgroupv2: true"},
    // Network.
    {{"--iface_no_lo", "--iface_own", "eth1", "--iface_own", "eth2", "-I", "eth0",
         "--macvlan_vs_ip", "10.0.0.2", "--macvlan_vs_nm", "255.0.0.0", "--macvlan_vs_gw",
         "10.0.0.1", "--macvlan_vs_ma", "ba:ad:ba:be:45:00", "--macvlan_vs_mo", "VEPA"},
        "iface_no_lo: true iface_own: 'eth1' iface_own: 'eth2' macvlan_iface: 'eth0' "
        "macvlan_vs_ip: '10.0.0.2' macvlan_vs_nm: '255.0.0.0' macvlan_vs_gw: '10.0.0.1' "
        "macvlan_vs_ma: 'ba:ad:ba:be:45:00' macvlan_vs_mo: 'VEPA'"},
    {{"--user_net"}, "user_net { backend: NSTUN }",
        [](const tvk_t& t, logs::llevel_t) { EXPECT_TRUE(t.cfg.user_net().has_backend()); }},
    // Log level options act on the logger, not on the log_level field.
    {{"-v"}, "",
        [](const tvk_t& t, logs::llevel_t level) {
	        EXPECT_EQ(level, logs::DEBUG);
	        EXPECT_FALSE(t.cfg.has_log_level());
        }},
    {{"-v", "--quiet"}, "", [](const tvk_t&, logs::llevel_t level) { EXPECT_EQ(level, logs::WARNING); }},
    {{"-Q"}, "", [](const tvk_t&, logs::llevel_t level) { EXPECT_EQ(level, logs::FATAL); }},
};

// Each row passes through parse() and then up to three checks: a partial comparison with the
// expected text, the lengths of the repeated fields it names, and the row's own check function.
// The rows share one process, so state that options leave behind must be reset between them.
TEST(CmdlineOptions, SetTheirFieldsInCommandLineOrder) {
	// "-E NAME" without a value reads the environment during the parse, so both variables must be
	// settled before the loop. The last argument, 1, replaces a value inherited from the caller.
	setenv("TVK_TEST_SET", "from-launcher", 1);
	// Guards against a variable of this name inherited from the caller, which would be copied and
	// give four envar entries where three are expected.
	unsetenv("TVK_TEST_UNSET");
	for (const auto& c : kFieldCases) {
		std::string args;
		for (const auto& a : c.args) {
			args += " '" + a + "'";
		}
		SCOPED_TRACE("options:" + args);
		// The trace above names the options of the row in a failure message, since the table's
		// rows have no names of their own.
		auto tvk = parse(c.args);
		// Taken right after the parse and before the reset below, because the level lives in the
		// logger and not in the record. The row's check receives this saved copy.
		const logs::llevel_t level = logs::getLogLevel();
		// Undoes -v or -Q of this row. Without it the level would carry over into the next row and
		// into later tests, and the 'I' lines that the jail-parameter tests look for could be
		// dropped.
		logs::setLogLevel(logs::INFO);
		// Not an ASSERT, so one failed parse is reported and the remaining rows still run.
		EXPECT_NE(tvk, nullptr);
		if (tvk == nullptr) {
			continue;
		}

		torvik::TorvikConfig want;
		google::protobuf::TextFormat::Parser parser;
		// Lets the expected text leave out required fields, as a row names just the fields it
		// cares about.
		parser.AllowPartialMessage(true);
		// A text that does not parse is a mistake in the table and not in the options, so the test
		// stops here and shows the text.
		ASSERT_TRUE(parser.ParseFromString(c.cfg, &want)) << c.cfg;
		google::protobuf::util::MessageDifferencer diff;
		// PARTIAL looks at the fields set in the first message alone, which is what lets a row
		// stay silent about defaults such as the procfs mount.
		diff.set_scope(google::protobuf::util::MessageDifferencer::PARTIAL);
		std::string report;
		// Has to be requested before Compare() runs, which then fills the string with the
		// differences.
		diff.ReportDifferencesToString(&report);
		// The order of the arguments matters under PARTIAL scope: with tvk->cfg first, each
		// default set by the parser would count as a difference.
		EXPECT_TRUE(diff.Compare(want, tvk->cfg)) << report;
		// Repeated fields the case names hold nothing more.
		for (const auto* fd : {"mount", "envar", "cap", "seccomp_string", "iface_own"}) {
			// The names in the list above must match the schema, since FindFieldByName returns
			// null for an unknown one and FieldSize would then be called on a null field.
			const auto* field = torvik::TorvikConfig::descriptor()->FindFieldByName(fd);
			const auto* refl = want.GetReflection();
			// A row that names no entry of a list says nothing about it. The "-H" row, for
			// example, is not failed for the /proc mount it leaves out.
			if (refl->FieldSize(want, field) != 0) {
				// The row with three read-only binds names four mounts, the fourth being procfs,
				// and a fifth would fail here.
				EXPECT_EQ(refl->FieldSize(want, field), refl->FieldSize(tvk->cfg, field)) << fd;
			}
		}
		// An empty std::function converts to false; calling it would throw.
		if (c.check) {
			c.check(*tvk, level);
		}
	}
}

// A configuration file replaces the configuration where it stands; the run-time
// lists add up over options and files.
TEST(CmdlineOptions, ConfigFileTakesEffectWhereItStands) {
	testutil::TempDir dir;
	const std::string file = dir.file("jail.cfg");
	// hostname, time_limit and envar also come from options placed before the file, to show which
	// side wins. pass_fd and uidmap feed the lists that are kept outside the configuration.
	testutil::writeFile(file,
	    "hostname: 'from-file' time_limit: 7 envar: 'F=1' pass_fd: 9 "
	    "uidmap { inside_id: '5' outside_id: '6' }");
	// -C stands between two -t options on purpose: the time limit goes from 3 to 7 by the file and
	// then to 4 by the last option.
	auto tvk = parse({"-H", "opt", "-t", "3", "-E", "E=1", "-u", "1:2", "--pass_fd", "8",
	    "-c", "/srv", "-C", file, "-t", "4"});
	ASSERT_NE(tvk, nullptr);
	// "opt" was set before the file and is gone with the configuration it was stored in.
	EXPECT_EQ(tvk->cfg.hostname(), "from-file");
	EXPECT_EQ(tvk->cfg.time_limit(), 4u);
	// Repeated fields are replaced too, not appended to, so "E=1" is lost.
	EXPECT_THAT(tvk->cfg.envar(), ElementsAre("F=1"));
	// 8 comes from the option and 9 from the file. openfds is not part of the replaced
	// configuration, so both survive behind 0, 1 and 2.
	EXPECT_THAT(tvk->openfds, ElementsAre(0, 1, 2, 8, 9));
	// The option's map comes first, the file's after it. Neither names a count, and both get 1.
	EXPECT_THAT(tvk->uids, ElementsAre(idmap_t{1, 2, 1, false}, idmap_t{5, 6, 1, false}));
	// The file leaves mount_proc false: no procfs; the chroot option survives it.
	EXPECT_EQ(tvk->proc_path, "");
	// An ASSERT, because mount(0) below must not be read from an empty list.
	ASSERT_EQ(tvk->cfg.mount_size(), 1);
	EXPECT_EQ(tvk->cfg.mount(0).src(), "/srv");
	EXPECT_EQ(tvk->cfg.mount(0).dst(), "/");
}

// ---------------------------------------------------------------------------
// Bad values: the exact message and status 255.

struct BadCase {
	// Passed to the launcher unchanged. Nothing adds kCmd here, so a row that means to fail on an
	// option value also names a program.
	std::vector<std::string> args;
	// The level letter of the expected line. A row with 'W' still ends in status 255: a function
	// further down warns about the value and the launcher gives up afterwards.
	char level;
	const char* fn;
	// A string and not a char pointer like fn, because one message is put together from kHuge at
	// start-up.
	std::string msg;
};

// Far more digits than the 20 of the largest 64-bit number, so strtoull reports a range error. The
// expected message contains the whole number, which also checks that the log does not shorten it.
// It must be defined before kBadCases, whose initializer copies it.
const std::string kHuge(100000, '9');

// Some rows mark the edge of what is accepted. Mode letters are case-sensitive, so "ONCE" is
// refused where "once" works. An id does not take the hexadecimal form that a count does.
// 4294967295 is refused as a group id; it is (gid_t)-1, which system calls use for "no change". In
// the last row -p swallows the program's path as its value.
const BadCase kBadCases[] = {
    {{"-p", "80a", "/bin/true"}, 'E', "parseArgs", "Couldn't parse TCP port '80a'"},
    {{"-p", "0x1f", "/bin/true"}, 'E', "parseArgs", "Couldn't parse TCP port '0x1f'"},
    {{"--port", "-1", "/bin/true"}, 'E', "parseArgs", "Couldn't parse TCP port '-1'"},
    {{"-M", "x", "/bin/true"}, 'E', "parseArgs",
        "Modes supported: -M l - MODE_LISTEN_TCP (default)"},
    {{"-M", "ONCE", "/bin/true"}, 'E', "parseArgs",
        "                 -M e - MODE_STANDALONE_EXECVE"},
    {{"--mode", "", "/bin/true"}, 'E', "parseArgs",
        "                 -M o - MODE_STANDALONE_ONCE"},
    {{"--experimental_mnt", "default", "/bin/true"}, 'E', "parseArgs",
        "--experimental_mnt must be 'new', 'auto', or 'default'"},
    {{"--rlimit_as", "12k", "/bin/true"}, 'F', "parseRLimitType",
        "RLIMIT RLIMIT_AS (9) needs a numeric value or 'max'/'hard'/'def'/'soft'/'inf' value "
        "('12k' provided)"},
    {{"--rlimit_nofile", "-1", "/bin/true"}, 'F', "parseRLimitType",
        "RLIMIT RLIMIT_NOFILE (7) needs a numeric value or 'max'/'hard'/'def'/'soft'/'inf' "
        "value ('-1' provided)"},
    {{"--rlimit_msgqueue", "a:b", "/bin/true"}, 'F', "parseRLimitType",
        "RLIMIT RLIMIT_MSGQUEUE (12) needs a numeric value or 'max'/'hard'/'def'/'soft'/'inf' "
        "value ('a:b' provided)"},
    {{"--rlimit_cpu", kHuge, "/bin/true"}, 'F', "parseRLimit",
        "strtoull('" + kHuge + "', 0): Numerical result out of range"},
    {{"--macvlan_vs_mo", "bridged", "/bin/true"}, 'F', "parseMACVlanMode",
        "macvlan mode can only be one of the values: 'private'/'vepa'/'bridge'/'passthru' "
        "('bridged' provided)."},
    {{"--macvlan_vs_mo", "", "/bin/true"}, 'F', "parseMACVlanMode",
        "macvlan mode can only be one of the values: 'private'/'vepa'/'bridge'/'passthru' "
        "('' provided)."},
    {{"-u", "tvk-no-such-user", "/bin/true"}, 'W', "parseId",
        "Cannot parse 'tvk-no-such-user' as UID"},
    {{"-u", "1:-5", "/bin/true"}, 'W', "parseId", "Cannot parse '-5' as UID"},
    {{"-g", "4294967295", "/bin/true"}, 'W', "parseId", "Cannot parse '4294967295' as GID"},
    {{"-G", "0:1000:1:x:y", "-G", "0x3e8", "/bin/true"}, 'W', "parseId",
        "Cannot parse '0x3e8' as GID"},
    {{"--cap", "CAP_FOO", "/bin/true"}, 'W', "nameToVal", "Unknown capability: 'CAP_FOO'"},
    {{"--cap", "cap_chown", "/bin/true"}, 'W', "nameToVal", "Unknown capability: 'cap_chown'"},
    {{"--cgroup_mem_memsw_max", "1", "--cgroup_mem_swap_max", "0", "/bin/true"}, 'F',
        "parseArgs", "cannot set both cgroup_mem_memsw_max and cgroup_mem_swap_max"},
    {{"-C", "/nonexistent/tvk.cfg", "/bin/true"}, 'F', "parseArgs",
        "Couldn't parse configuration from '/nonexistent/tvk.cfg' file"},
    {{"--execute_fd", "--", "/nonexistent/tvk-prog"}, 'W', "setupArgv",
        "Couldn't open '/nonexistent/tvk-prog' file: No such file or directory"},
    {{}, 'E', "setupArgv", "No command-line provided"},
    {{"-H", "x", "--"}, 'E', "setupArgv", "No command-line provided"},
    // The launcher's own last word after any failed parse.
    {{"--nosuchoption", "/bin/true"}, 'F', "main", "Couldn't parse cmdline options"},
    {{"-p", "/bin/true"}, 'E', "parseArgs", "Couldn't parse TCP port '/bin/true'"},
};

// Runs the launcher as a child for each row, since the expectation covers its exit status and both
// output streams.
TEST(CmdlineOptions, BadValuesEndWithTheirMessageAndStatus255) {
	for (const auto& c : kBadCases) {
		std::string args;
		for (const auto& a : c.args) {
			// Cut to 40 characters, so that the 100000 digits of kHuge do not flood the failure
			// message.
			args += " '" + a.substr(0, 40) + "'";
		}
		SCOPED_TRACE("options:" + args);
		auto child = runTorvik(c.args);
		EXPECT_EQ(testutil::exitCode(child->wait(10000)), 255);
		const std::string err = child->err();
		// Looks for one matching line among possibly several, since the launcher's closing message
		// or the help text may follow the diagnostic.
		EXPECT_TRUE(hasLogLine(err, c.level, c.fn, c.msg)) << err.substr(0, 4000);
		EXPECT_EQ(child->out(), "");
	}
}

// Where the parse fails on the option itself, the help text follows its
// diagnostic on standard error; a missing command is reported after it.
TEST(CmdlineOptions, FailedOptionsAndNoCommandPrintHelpToStderr) {
	// The messages end in a newline, so nothing may follow them on their line.
	const struct {
		std::vector<std::string> args;
		std::string msg;  // empty: none of its own
		bool before_help;
	} cases[] = {
	    {{"--nosuchoption", "/bin/true"}, "unrecognized option '--nosuchoption'\n", true},
	    {{"-?", "/bin/true"}, "", true},
	    {{"-H"}, "option requires an argument -- 'H'\n", true},
	    {{"/bin/true", "--chroot"}, "option '--chroot' requires an argument\n", true},
	    {{"-M", "x", "/bin/true"}, "Modes supported: -M l - MODE_LISTEN_TCP (default)\n", true},
	    {{}, "No command-line provided\n", false},
	};
	for (const auto& c : cases) {
		// The last case has no arguments, and args[0] would be out of bounds there.
		SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
		auto child = runTorvik(c.args);
		EXPECT_EQ(testutil::exitCode(child->wait(10000)), 255);
		const std::string err = child->err();
		// The option line of --help serves as the mark for the help text. With the newlines around
		// it, it matches as a line of its own and not where a message mentions the option.
		const size_t help = err.find("\n  --help|-h \n");
		EXPECT_NE(help, std::string::npos) << err;
		if (!c.msg.empty()) {
			// The position is asserted before it is compared below: npos is the largest size_t, so
			// a missing message would otherwise pass as one that follows the help.
			const size_t msg = err.find(c.msg);
			ASSERT_NE(msg, std::string::npos) << err;
			EXPECT_EQ(msg < help, c.before_help);
		}
		EXPECT_EQ(child->out(), "");
	}
}

// A daemon with no log destination of its own logs to the system log file;
// one chosen by an option stays. The launcher runs in a mount namespace with
// its own /var/log.
TEST(CmdlineOptions, DaemonLogsToItsFileUnlessALogWasChosen) {
	// chosen is the log path for the second run. It lies outside /var/log, so the tmpfs mounted
	// there by the script does not hide it.
	testutil::TempDir dir;
	const std::string chosen = dir.file("chosen");
	// $1 is the launcher and $2 the chosen log. The fresh tmpfs gives an empty /var/log and keeps
	// the host's own untouched; status 99 tells a failed mount from a failed launcher. Each status
	// is echoed, so the script carries on after a failure, and the log file is printed last.
	const std::string script =
	    "mount -t tmpfs none /var/log || exit 99; \"$1\" -d; echo \"status=$?\"; "
	    "\"$1\" -d -l \"$2\"; echo \"status=$?\"; cat /var/log/torvik.log 2>/dev/null";
	// Private propagation keeps the tmpfs from reaching the host's mount namespace. After -c and
	// the script, "sh" becomes $0, so the launcher and the log path land in $1 and $2.
	auto child = std::make_unique<testutil::Child>(std::vector<std::string>{
	    "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
	    "sh", TORVIK_BIN, chosen});
	// The script's status is that of the final cat, so 0 also shows that /var/log/torvik.log
	// exists; cat's own complaint would be hidden.
	ASSERT_EQ(testutil::exitCode(child->wait(10000)), 0) << child->err();
	// Neither run may write to standard error, as the first logs to the system file and the second
	// to the chosen one.
	EXPECT_EQ(child->err(), "");
	const std::string out = child->out();
	// The file of the first run: the help text, then the error; the second
	// run adds nothing to it.
	ASSERT_EQ(out.rfind("status=255\nstatus=255\n", 0), 0u) << out;
	// What remains behind the two status lines is the content of the system log file as cat
	// printed it.
	const std::string log = out.substr(strlen("status=255\nstatus=255\n"));
	EXPECT_THAT(log, HasSubstr("\n  --help|-h \n"));
	EXPECT_TRUE(hasLogLine(log, 'E', "setupArgv", "No command-line provided")) << log;
	// The first and the last occurrence coincide, so the message is there once. The check before
	// this one rules out that both searches found nothing.
	EXPECT_EQ(log.find("No command-line provided"), log.rfind("No command-line provided"))
	    << log;
	EXPECT_TRUE(hasLogLine(testutil::readFile(chosen), 'E', "setupArgv",
	    "No command-line provided"));
}

TEST(CmdlineOptions, LogOptionsActOnTheFollowingOptions) {
	testutil::TempDir dir;
	const std::string log = dir.file("log");
	// -l comes first, so the warning about the variable and the port error that follow are both
	// written to the file.
	auto child = runTorvik({"-l", log, "-E", "TVK_TEST_UNSET", "-p", "y", "/bin/true"},
	    {"TVK_TEST_UNSET"});
	EXPECT_EQ(testutil::exitCode(child->wait(10000)), 255);
	// Nothing is left for standard error, including the launcher's closing message.
	EXPECT_EQ(child->err(), "");
	EXPECT_TRUE(hasLogLine(testutil::readFile(log), 'W', "addEnv",
	    "Requested to use the 'TVK_TEST_UNSET' envar, but it's not set. It'll be ignored"));
	EXPECT_TRUE(hasLogLine(testutil::readFile(log), 'E', "parseArgs",
	    "Couldn't parse TCP port 'y'"));

	// -L takes a descriptor number: 1 sends the log to standard output, where the error is then
	// looked for.
	child = runTorvik({"-L", "1", "-p", "y", "/bin/true"});
	EXPECT_EQ(testutil::exitCode(child->wait(10000)), 255);
	EXPECT_TRUE(hasLogLine(child->out(), 'E', "parseArgs", "Couldn't parse TCP port 'y'"));

	// -Q raises the level to FATAL, so the port error is dropped while the fatal closing line
	// still comes through.
	child = runTorvik({"-Q", "-p", "y", "/bin/true"});
	EXPECT_EQ(testutil::exitCode(child->wait(10000)), 255);
	EXPECT_FALSE(hasLogLine(child->err(), 'E', "parseArgs", "Couldn't parse TCP port 'y'"));
	EXPECT_TRUE(hasLogLine(child->err(), 'F', "main", "Couldn't parse cmdline options"));
}

// What the jailed program sees of its options (mode ONCE, the host's root).
TEST(CmdlineOptions, ReachTheJailedProgram) {
	// Each row runs a real program that reveals the option's effect. The env row shows that the
	// jail starts without the launcher's variables. For -R the failed touch prints 1, as the mount
	// is read-only. In the last row --disable_proc follows --proc_path and wins; in kFieldCases
	// the opposite order keeps the procfs.
	const struct {
		std::vector<std::string> options;
		std::vector<std::string> cmd;
		std::string out;
		int status;
	} cases[] = {
	    {{"-H", "box"}, {"/bin/hostname"}, "box\n", 0},
	    {{"-u", "1234", "-g", "99"}, {"/usr/bin/id"}, "uid=1234 gid=99 groups=99\n", 0},
	    {{"-E", "A=1", "-E", "B=2"}, {"/usr/bin/env"}, "A=1\nB=2\n", 0},
	    {{"-D", "/tmp"}, {"/bin/pwd"}, "/tmp\n", 0},
	    {{"--rlimit_nofile", "17"}, {"/bin/sh", "-c", "ulimit -n"}, "17\n", 0},
	    {{"-x", "/bin/true"}, {"/bin/false"}, "", 1},
	    {{"-T", "/mnt"},
	        {"/bin/sh", "-c", "ls -A /mnt | wc -l; grep ' /mnt ' /proc/mounts | cut -d' ' -f3"},
	        "0\ntmpfs\n", 0},
	    {{"-R", "/etc:/mnt"}, {"/bin/sh", "-c", "touch /mnt/x 2>/dev/null; echo $?"}, "1\n", 0},
	    {{"-B", "/tmp:/mnt"},
	        {"/bin/sh", "-c", "grep ' /mnt ' /proc/mounts | cut -d' ' -f4 | cut -d, -f1"},
	        "rw\n", 0},
	    {{"-T", "/tmp", "-s", "/etc/hostname:/tmp/l"}, {"/bin/readlink", "/tmp/l"},
	        "/etc/hostname\n", 0},
	    {{"-T", "/tmp", "--proc_path", "/tmp/p"},
	        {"/bin/sh", "-c", "test -e /tmp/p/self; echo $?"}, "0\n", 0},
	    {{"-T", "/tmp", "--proc_path", "/tmp/p", "--disable_proc"},
	        {"/bin/sh", "-c", "test -e /tmp/p/self; echo $?"}, "1\n", 0},
	};
	for (const auto& c : cases) {
		// -Q keeps informational lines out of the way, so standard error stays short when a
		// failure prints it.
		std::vector<std::string> args = {"-Mo", "--chroot", "/", "-Q"};
		args.insert(args.end(), c.options.begin(), c.options.end());
		// Ends the launcher's options, so that flags of the command, such as the shell's -c, are
		// left to the command.
		args.push_back("--");
		args.insert(args.end(), c.cmd.begin(), c.cmd.end());
		// Reads two elements without a check, so a new row needs at least two option strings.
		SCOPED_TRACE(c.options[0] + " " + c.options[1]);
		auto child = runTorvik(args);
		// In mode ONCE the launcher hands on the program's own status, which the /bin/false row
		// checks with 1.
		EXPECT_EQ(testutil::exitCode(child->wait(10000)), c.status) << child->err();
		EXPECT_EQ(child->out(), c.out);
	}
}

// ---------------------------------------------------------------------------
// Rlimit values

TEST(CmdlineRLimit, ValuesAndTheCurrentLimits) {
	struct rlimit64 cur;
	// The expectations below come from the limits of this process, so the test does not depend on
	// how the host is configured.
	ASSERT_EQ(util::getrlimit(RLIMIT_NOFILE, &cur), 0);
	// The third argument multiplies plain numbers alone. The word forms are passed with 1024 too
	// and must come back unscaled, and they are matched without regard to case.
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_NOFILE, "inf", 1024), RLIM64_INFINITY);
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_NOFILE, "Soft", 1024), cur.rlim_cur);
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_NOFILE, "def", 1024), cur.rlim_cur);
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_NOFILE, "HARD", 1024), cur.rlim_max);
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_NOFILE, "max", 1024), cur.rlim_max);
	// 0x10 is 16, times 1024 gives 16384.
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_AS, "0x10", 1024), 16u * 1024);
	// A leading zero means octal, so "010" is 8.
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_AS, "010", 1), 8u);
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_AS, "", 1), 0u);
	EXPECT_EQ(cmdline::parseRLimitType(RLIMIT_AS, ""), torvik::VALUE);
	EXPECT_EQ(cmdline::parseRLimitType(RLIMIT_AS, "Inf"), torvik::INF);
}

// A product past 64 bits means no limit, not the wrapped small number.
TEST(CmdlineRLimit, ProductSaturatesAtInfinity) {
	// The multiplier of the limits whose help text says "in MB".
	const uint64_t mib = 1024 * 1024;
	// 2^44 MiB is 2^64 bytes, which would wrap to 0.
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_AS, "17592186044416", mib), RLIM64_INFINITY);
	// One MiB less than the overflowing value: the product is 2^64 - 2^20, which still fits and
	// must come back exact and not be rounded up to infinity.
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_AS, "17592186044415", mib),
	    17592186044415ull * mib);
	// 2^64 - 1 is a valid number by itself; doubling it overflows, and plain 64-bit arithmetic
	// would give 2^64 - 2.
	EXPECT_EQ(cmdline::parseRLimit(RLIMIT_AS, "18446744073709551615", 2), RLIM64_INFINITY);
}

// ---------------------------------------------------------------------------
// Help text

const char kModeHelp[] =
    "Execution mode (default: 'o' [MODE_STANDALONE_ONCE]):\n"
    "  l: [MODE_LISTEN_TCP]\n"
    "\tWait for connections on a TCP port (specified with --port)\n"
    "  o: [MODE_STANDALONE_ONCE]\n"
    "\tLaunch a single process on the console using clone/execve\n"
    "  e: [MODE_STANDALONE_EXECVE]\n"
    "\tLaunch a single process on the console using execve\n"
    "  r: [MODE_STANDALONE_RERUN]\n"
    "\tLaunch a single process on the console with clone/execve, keep doing it forever";

// Each line of the text gets one more tab in front and a newline behind. The last line wraps after
// "keep": two tabs and 62 characters make 78 columns, and " doing" would bring it to 84. The
// continuation repeats both tabs.
TEST(CmdlineHelp, DescriptionsAreIndentedAndWrapped) {
	EXPECT_EQ(cmdline::FormatDescription(kModeHelp),
	    "\tExecution mode (default: 'o' [MODE_STANDALONE_ONCE]):\n"
	    "\t  l: [MODE_LISTEN_TCP]\n"
	    "\t\tWait for connections on a TCP port (specified with --port)\n"
	    "\t  o: [MODE_STANDALONE_ONCE]\n"
	    "\t\tLaunch a single process on the console using clone/execve\n"
	    "\t  e: [MODE_STANDALONE_EXECVE]\n"
	    "\t\tLaunch a single process on the console using execve\n"
	    "\t  r: [MODE_STANDALONE_RERUN]\n"
	    "\t\tLaunch a single process on the console with clone/execve, keep\n"
	    "\t\tdoing it forever\n");
	// The text has no line breaks of its own. The first line ends at 8 + 70 = 78 columns, since "
	// You" would reach 82.
	EXPECT_EQ(cmdline::FormatDescription(
	              "Username/uid of processes inside the jail (default: your current uid). You "
	              "can also use inside_ns_uid:outside_ns_uid:count convention here. Can be "
	              "specified multiple times"),
	    "\tUsername/uid of processes inside the jail (default: your current uid).\n"
	    "\tYou can also use inside_ns_uid:outside_ns_uid:count convention here.\n"
	    "\tCan be specified multiple times\n");
	EXPECT_EQ(cmdline::FormatDescription(""), "");
	// A line break inside the text keeps an empty line, which still gets its tab, while the final
	// newline opens no further line.
	EXPECT_EQ(cmdline::FormatDescription("a\n\nb\n"), "\ta\n\t\n\tb\n");
}

TEST(CmdlineHelp, LinesWrapBeforeTheWidthWithoutSplittingWords) {
	const std::string a69(69, 'a'), a70(70, 'a'), y100(100, 'y');
	// A tab is 8 columns: 8 + 69 + 2 = 79 stays, 8 + 70 + 2 = 80 wraps.
	EXPECT_EQ(cmdline::FormatLine("\t" + a69 + " b", 80), "\t" + a69 + " b");
	// The blank at the break is dropped and not carried to the end of the first line or the start
	// of the next.
	EXPECT_EQ(cmdline::FormatLine("\t" + a70 + " b", 80), "\t" + a70 + "\n\tb");
	// A word wider than the line stands alone.
	EXPECT_EQ(cmdline::FormatLine("\tx " + y100 + " z", 80), "\tx\n\t" + y100 + "\n\tz");
	// Runs of blanks survive; the indent of tabs and blanks is repeated.
	EXPECT_EQ(cmdline::FormatLine("a  b", 80), "a  b");
	// The indent of a tab and a blank takes 9 columns. With "one" that is 12, and " two" would
	// make 16, past the width of 14. "three" reaches 14 by itself, but a word alone on its line
	// has nowhere else to break.
	EXPECT_EQ(cmdline::FormatLine("\t one two three", 14), "\t one\n\t two\n\t three");
	EXPECT_EQ(cmdline::FormatLine("", 80), "");
}

// --help ends the run at once: the bad port behind it is not looked at, and the status is 0,
// unlike the help text printed after a failed option.
TEST(CmdlineHelp, HelpGoesToStdoutAndExitsZero) {
	auto child = runTorvik({"-H", "x", "--help", "-p", "bad"});
	ASSERT_EQ(testutil::exitCode(child->wait(10000)), 0);
	EXPECT_EQ(child->err(), "");
	const std::vector<std::string> out = lines(child->out());
	// An ASSERT, because the fixed indices below and the last eleven lines taken at the end rely
	// on a long enough list.
	ASSERT_GT(out.size(), 20u);
	EXPECT_EQ(out[0], std::string(" Usage: ") + TORVIK_BIN + " [options] -- path_to_command [args]");
	EXPECT_EQ(out[1], " Options:");
	EXPECT_EQ(out[2], "  --help|-h ");
	EXPECT_EQ(out[3], " \tHelp plz..");
	EXPECT_EQ(out[4], "");
	EXPECT_EQ(out[5], "  --mode|-M VALUE");

	size_t options = 0;
	for (size_t i = 0; i < out.size(); i++) {
		const std::string& l = out[i];
		if (l.rfind("  --", 0) == 0) {
			options++;
			// Its description follows, behind the logger's blank and a tab.
			ASSERT_LT(i + 1, out.size());
			// The line after an option line must begin its description, so an option without a
			// help text is caught.
			EXPECT_EQ(out[i + 1].rfind(" \t", 0), 0u) << l;
		}
		// Description lines stay inside 80 columns unless one word alone is wider.
		std::string text = l.rfind(" \t", 0) == 0 ? l.substr(1) : l;
		// Position 2 lies behind the tab and the first character of the text. A line without a
		// blank from there on is taken as a single word, which may be as wide as it likes.
		if (!text.empty() && text[0] == '\t' && text.find(' ', 2) != std::string::npos) {
			size_t width = 0;
			for (char ch : text) {
				// Counts a tab as 8 columns, as FormatLine does, so both measure a line alike.
				width += ch == '\t' ? 8 : 1;
			}
			EXPECT_LT(width, 80u) << text;
		}
	}
	// The number of options the launcher offers. Adding or removing one means changing this figure
	// too. The example lines are not counted, as none begins with two blanks and "--".
	EXPECT_EQ(options, 103u);
	EXPECT_THAT(out, ::testing::Contains("  --bindhost VALUE"));
	EXPECT_THAT(out, ::testing::Contains("  --rw "));
	EXPECT_THAT(out, ::testing::Contains("  --disable_clone_newnet|-N "));
	EXPECT_THAT(out, ::testing::Contains("  --rlimit_memlock VALUE"));

	// The examples close the help text, so they are compared as a block counted from the end,
	// whatever the number of options before them.
	const std::vector<std::string> tail(out.end() - 11, out.end());
	EXPECT_THAT(tail,
	    ElementsAre("", " ", " Examples: ",
	        "  Wait on a port 31337 for connections, and run /bin/sh",
	        "   torvik -Ml --port 31337 --chroot / -- /bin/sh -i",
	        "  Re-run echo command as a sub-process",
	        "   torvik -Mr --chroot / -- /bin/echo \"ABC\"",
	        "  Run echo command once only, as a sub-process",
	        "   torvik -Mo --chroot / -- /bin/echo \"ABC\"",
	        "  Execute echo command directly, without a supervising process",
	        "   torvik -Me --chroot / --disable_proc -- /bin/echo \"ABC\""));
}

// Joins adjacent string literals, so the arguments must be literals themselves. unit brings its
// own leading blank: ("AS", " in MB", "4096") starts with "RLIMIT_AS in MB, 'max'" and ends with
// "(default: 4096)".
#define RLIMIT_HELP(name, unit, def)                                                      \
	"RLIMIT_" name unit ", 'max' or 'hard' for the current hard limit, 'def' or 'soft' for " \
	"the current soft limit, 'inf' for RLIM64_INFINITY (default: " def ")"

// The option line and the help text of the options whose wording is fixed.
const std::pair<const char*, const char*> kFixedHelp[] = {
    {"--help|-h ", "Help plz.."},
    {"--mode|-M VALUE", kModeHelp},
    {"--exec_file|-x VALUE", "File to exec (default: argv[0])"},
    {"--user|-u VALUE",
        "Username/uid of processes inside the jail (default: your current uid). You can also "
        "use inside_ns_uid:outside_ns_uid:count convention here. Can be specified multiple "
        "times"},
    {"--hostname|-H VALUE", "UTS name (hostname) of the jail (default: 'TORVIK')"},
    {"--port|-p VALUE", "TCP port to bind to (enables MODE_LISTEN_TCP) (default: 0)"},
    {"--env|-E VALUE",
        "Additional environment variable (can be used multiple times). If the envar doesn't "
        "contain '=' (e.g. just the 'DISPLAY' string), the current envar value will be used"},
    {"--pass_fd VALUE",
        "Don't close this FD before executing the child process (can be specified multiple "
        "times), by default: 0/1/2 are kept open"},
    {"--rlimit_as VALUE", RLIMIT_HELP("AS", " in MB", "4096")},
    {"--rlimit_core VALUE", RLIMIT_HELP("CORE", " in MB", "0")},
    {"--rlimit_cpu VALUE", RLIMIT_HELP("CPU", "", "600")},
    {"--rlimit_fsize VALUE", RLIMIT_HELP("FSIZE", " in MB", "1")},
    {"--rlimit_nofile VALUE", RLIMIT_HELP("NOFILE", "", "32")},
    {"--rlimit_nproc VALUE", RLIMIT_HELP("NPROC", "", "'soft'")},
    {"--rlimit_stack VALUE", RLIMIT_HELP("STACK", " in MB", "'soft'")},
    {"--rlimit_memlock VALUE", RLIMIT_HELP("MEMLOCK", " in KB", "'soft'")},
    {"--rlimit_rtprio VALUE", RLIMIT_HELP("RTPRIO", "", "'soft'")},
    {"--rlimit_msgqueue VALUE", RLIMIT_HELP("MSGQUEUE", " in bytes", "'soft'")},
    {"--bindmount_ro|-R VALUE",
        "List of mountpoints to be mounted --bind (ro) inside the container. Can be specified "
        "multiple times. Supports 'source' syntax, or 'source:dest'"},
    {"--tmpfsmount|-T VALUE",
        "List of mountpoints to be mounted as tmpfs (R/W) inside the container. Can be "
        "specified multiple times. Supports 'dest' syntax. Alternatively, use '-m "
        "none:dest:tmpfs:size=8388608'"},
    {"--mount|-m VALUE", "Arbitrary mount, format src:dst:fs_type:options"},
    {"--symlink|-s VALUE", "Symlink, format src:dst"},
    {"--experimental_mnt VALUE",
        "Mount API to use: 'new' (fsopen/fsmount), 'old' (mount syscall), or 'auto' "
        "(auto-detect based on kernel version). Default: 'old'"},
    {"--seccomp_policy|-P VALUE", "Path to file containing seccomp-bpf policy (see moxel/)"},
    {"--seccomp_string VALUE", "String with moxel seccomp-bpf policy (see moxel/)"},
    {"--macvlan_vs_mo VALUE",
        "Mode of the 'vs' interface. Can be either 'private', 'vepa', 'bridge' or 'passthru' "
        "(default: 'private')"},
    {"--disable_tsc ",
        "Disable rdtsc and rdtscp instructions. WARNING: To make it effective, you also need to "
        "forbid `prctl(PR_SET_TSC, PR_TSC_ENABLE, ...)` in seccomp rules! (x86 and x86_64 "
        "only). Dynamic binaries produced by GCC seem to rely on RDTSC, but static ones should "
        "work."},
    {"--user_net ", "Enable user-mode networking (nstun backend)"},
    {"--oom_score_adj VALUE",
        "OOM score adjustment for the sandbox (-1000 to 1000) (default: not set)"},
};

#undef RLIMIT_HELP

// kFixedHelp holds the texts unwrapped, and the expectation is wrapped here with the same
// FormatDescription. This test therefore checks the wording and the place of each text, while the
// wrapping itself is covered by the tests above.
TEST(CmdlineHelp, FixedHelpTextsFollowTheirOptionLines) {
	auto child = runTorvik({"--help"});
	ASSERT_EQ(testutil::exitCode(child->wait(10000)), 0);
	const std::string out = child->out();
	for (const auto& [line, text] : kFixedHelp) {
		SCOPED_TRACE(line);
		// The option line, its description behind the logger's blank, and
		// the empty line after it.
		const std::string want = std::string("\n  ") + line + "\n " +
		                         cmdline::FormatDescription(text) + "\n";
		// The search starts at a line break and ends with the empty line, so extra words before,
		// inside or after the description make it fail.
		EXPECT_NE(out.find(want), std::string::npos) << want;
	}
	// The parent cgroups name their default.
	for (const char* opt : {"cgroup_mem_parent", "cgroup_pids_parent", "cgroup_net_cls_parent",
	         "cgroup_cpu_parent"}) {
		const size_t at = out.find(std::string("\n  --") + opt + " VALUE\n");
		ASSERT_NE(at, std::string::npos) << opt;
		// Cuts out this option's text up to the next empty line, so that a default named in a
		// neighbouring option does not satisfy the check.
		const std::string block = out.substr(at, out.find("\n\n", at) - at);
		EXPECT_NE(block.find("(default: 'TORVIK')"), std::string::npos) << block;
	}
}

// ---------------------------------------------------------------------------
// Jail parameters in the log

class CmdlineLogParams : public ::testing::Test {
       protected:
	// Points the logger at a temporary file, lets logParams write the record there and returns
	// what was written. The record stays with the caller.
	std::string logOf(tvk_t* tvk) {
		// Must still be in scope when the file is read; the return value is built before the local
		// objects go away.
		testutil::TempDir dir;
		const std::string path = dir.file("log");
		logs::logFile(path, STDERR_FILENO);
		cmdline::logParams(tvk);
		// The logger is shared by the whole process, so it is taken off the temporary file again
		// before the tests go on.
		logs::logFile("", STDERR_FILENO);
		return testutil::readFile(path);
	}
};

TEST_F(CmdlineLogParams, ModeParametersMountsAndIdMaps) {
	// -Mr appears twice because -p in between switches the mode to LISTEN, and the second one
	// brings RERUN back. The maps use distinct inside and outside ids, so a swap of the two would
	// show in the log.
	auto tvk = parse({"-Mr", "-H", "box", "-c", "/srv", "-p", "31337", "-Mr", "--max_conns",
	    "3", "-i", "2", "-t", "9", "--max_cpus", "4", "-N", "--use_cgroupv2", "--keep_caps",
	    "-s", "/a:/b", "-u", "5:1000:2", "-U", "6:0:1", "-g", "7:0:1", "--", "/bin/echo", "x"});
	ASSERT_NE(tvk, nullptr);
	const std::string log = logOf(tvk.get());
	EXPECT_TRUE(hasLogLine(log, 'I', "", "Mode: STANDALONE_RERUN")) << log;
	EXPECT_TRUE(hasLogLine(log, 'I', "",
	    "Jail parameters: hostname:'box', chroot:'/srv', process:'/bin/echo', "
	    "bind:[::]:31337, max_conns:3, max_conns_per_ip:2, time_limit:9, daemonize:false, "
	    "clone_newnet:false, clone_newuser:true, clone_newns:true, clone_newpid:true, "
	    "clone_newipc:true, clone_newuts:true, cgroupv2:true, keep_caps:true, "
	    "disable_no_new_privs:false, max_cpus:4"))
	    << log;
	// The chroot, the symlink and the procfs, in that order; the indices below depend on it.
	ASSERT_EQ(tvk->cfg.mount_size(), 3);
	// The expected text comes from describeMountPt itself, so this checks that the description is
	// logged under the right label and not how it is worded.
	EXPECT_TRUE(hasLogLine(log, 'I', "", "Mount: " + mnt::describeMountPt(tvk->cfg.mount(0))));
	EXPECT_TRUE(hasLogLine(log, 'I', "", "Symlink: " + mnt::describeMountPt(tvk->cfg.mount(1))));
	EXPECT_TRUE(hasLogLine(log, 'I', "", "Mount: " + mnt::describeMountPt(tvk->cfg.mount(2))));
	EXPECT_TRUE(hasLogLine(log, 'I', "",
	    "Uid map: inside_uid:5 outside_uid:1000 count:2 newuidmap:false"));
	EXPECT_TRUE(hasLogLine(log, 'I', "",
	    "Uid map: inside_uid:6 outside_uid:0 count:1 newuidmap:true"));
	EXPECT_TRUE(hasLogLine(log, 'I', "",
	    "Gid map: inside_gid:7 outside_gid:0 count:1 newgidmap:false"));
	// It is the outside id 0 of "-U 6:0:1" that triggers the warning; the inside id 6 plays no
	// part. The group warning below comes from "-g 7:0:1" in the same way.
	EXPECT_TRUE(hasLogLine(log, 'W', "logParams",
	    "Process will be UID/EUID=0 in the global user namespace, and will have user "
	    "root-level access to files"));
	EXPECT_TRUE(hasLogLine(log, 'W', "logParams",
	    "Process will be GID/EGID=0 in the global user namespace, and will have group "
	    "root-level access to files"));
	// The order: mode, parameters, mounts, uid maps, gid maps.
	EXPECT_LT(log.find("Mode:"), log.find("Jail parameters:"));
	// find() gives the first occurrence of a label. The checks above have shown that each label is
	// present, so a missing one cannot slip through as npos.
	EXPECT_LT(log.find("Jail parameters:"), log.find("Mount: "));
	EXPECT_LT(log.find("Mount: "), log.find("Uid map:"));
	EXPECT_LT(log.find("Uid map:"), log.find("Gid map:"));
}

TEST_F(CmdlineLogParams, RootOutsideWarnsOnlyWithAUserNamespace) {
	// Both maps lead to id 0 outside, as in the test before, but the user namespace is switched
	// off. The closing "--" keeps parse() from adding kCmd, so the process name in the log stays
	// empty.
	auto tvk = parse({"--disable_clone_newuser", "-u", "0:0:1", "-g", "0:0:1", "-x", "", "--"});
	ASSERT_NE(tvk, nullptr);
	const std::string log = logOf(tvk.get());
	EXPECT_TRUE(hasLogLine(log, 'I', "", "Mode: STANDALONE_ONCE")) << log;
	// Stops at clone_newuser, so it is matched as a part of the line and not through hasLogLine.
	// The values not set by an option show the defaults, such as a time limit of 600.
	EXPECT_THAT(log, HasSubstr(" Jail parameters: hostname:'TORVIK', chroot:'', process:'', "
	                           "bind:[::]:0, max_conns:0, max_conns_per_ip:0, time_limit:600, "
	                           "daemonize:false, clone_newnet:true, clone_newuser:false,"));
	EXPECT_TRUE(hasLogLine(log, 'I', "",
	    "Uid map: inside_uid:0 outside_uid:0 count:1 newuidmap:false"));
	// Both the user and the group warning contain this phrase, so its absence rules out the two
	// together.
	EXPECT_THAT(log, Not(HasSubstr("global user namespace")));
}

}  // namespace
