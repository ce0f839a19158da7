/*
 * Checks what config::parseFile does with text and JSON files, in two layers. The in-process tests
 * give it a tvk_t filled as newRecord() does, then look at the protobuf message in cfg, at the
 * run-time fields beside it (argv, openfds, uids, gids, proc_path) and at the log. The launcher
 * tests start the real binary and compare exit codes, output and logged jail parameters. Logging
 * is process-wide state that a parsed file can change, so the fixture sets it before a test and
 * puts it back after.
 */
#include "config.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "logs.h"
#include "test_util.h"
#include "util.h"

namespace {

using google::protobuf::util::MessageDifferencer;

// A record as the command-line parser starts it.
std::unique_ptr<tvk_t> newRecord() {
	auto tvk = std::make_unique<tvk_t>();
	// These starting values let tests tell the two ways a parse treats a record: openfds is added
	// to, while proc_path is overwritten, even with an empty string.
	tvk->openfds = {0, 1, 2};
	tvk->proc_path = "/proc";
	return tvk;
}

// gtest builds a new fixture object for each test, so each one gets its own directory and its own
// log file.
class ConfigTest : public ::testing::Test {
       protected:
	void SetUp() override {
		// Logging goes to the file that logged() reads, and the level is set afresh because a
		// log_level in an earlier test's file may have moved it.
		logs::logFile(log_path_, STDERR_FILENO);
		logs::setLogLevel(logs::DEBUG);
	}
	void TearDown() override {
		// TearDown runs before the fixture's members are destroyed, so logging is back on stderr
		// before the log file's directory object goes away.
		logs::logFile("", STDERR_FILENO);
		logs::setLogLevel(logs::INFO);
	}

	// Writes content to a file of the test directory and parses it.
	bool parse(tvk_t* tvk, const std::string& content, const std::string& name = "cfg") {
		// Calls that share a name reuse one path, so the new content has to replace the old. Tests
		// that look for the path in the log pass a name of their own.
		testutil::writeFile(dir_.file(name), content);
		return config::parseFile(tvk, dir_.file(name).c_str());
	}
	// Reads the whole file at each call, so lines from earlier parses in the same test still
	// match. A test that needs only the latest lines must empty the log first.
	std::string logged() const { return testutil::readFile(log_path_); }
	bool loggedLine(const std::string& text) const {
		return logged().find(text) != std::string::npos;
	}

	// Must stay declared before log_path_: members are initialised in declaration order, and
	// log_path_ calls dir_.file().
	testutil::TempDir dir_;
	const std::string log_path_ = dir_.file("log");
};

// The first mount spells out is_dir: false and the second leaves is_dir out, so the test can tell
// a field set to false from one never set.
constexpr char kText[] = R"(
# every kind of field
name: "sample"
mode: RERUN
hostname: "box"
time_limit: 30
rlimit_as: 512
rlimit_as_type: HARD
cgroup_mem_swap_max: -5
mount { src: "/lib" dst: "/lib" is_bind: true is_dir: false }
mount { dst: "/tmp" fstype: "tmpfs" rw: true }
user_net { backend: PASTA pasta { nat: false } rule4 { action: DROP dport: 53 } }
exec_bin { path: "/bin/sh" arg: "-c" arg: "true" }
)";

// The same settings: single quotes, bare keys, lowerCamelCase, a number as a
// string, a trailing comma.
constexpr char kJson[] = R"({
  'name': 'sample',
  mode: 'RERUN',
  "hostname": "box",
  timeLimit: 30,
  rlimit_as: "512",
  rlimitAsType: 'HARD',
  cgroupMemSwapMax: -5,
  mount: [{src: '/lib', dst: '/lib', isBind: true, isDir: false},
          {dst: '/tmp', fstype: 'tmpfs', rw: true}],
  userNet: {backend: 'PASTA', pasta: {nat: false}, rule4: [{action: 'DROP', dport: 53}]},
  execBin: {path: '/bin/sh', arg: ['-c', 'true'],},
})";

TEST_F(ConfigTest, TextAndJsonGiveTheSameConfiguration) {
	auto text = newRecord();
	ASSERT_TRUE(parse(text.get(), kText, "text"));
	auto json = newRecord();
	ASSERT_TRUE(parse(json.get(), kJson, "json"));

	// Compare() fills diff, so the reporter has to be attached first. The string is printed only
	// if the comparison fails.
	std::string diff;
	MessageDifferencer differ;
	differ.ReportDifferencesToString(&diff);
	EXPECT_TRUE(differ.Compare(text->cfg, json->cfg)) << diff;

	// Two messages that had both lost a field would still be equal, so some values are also
	// checked one by one.
	const auto& cfg = text->cfg;
	EXPECT_EQ(cfg.mode(), torvik::RERUN);
	EXPECT_EQ(cfg.hostname(), "box");
	EXPECT_EQ(cfg.rlimit_as_type(), torvik::HARD);
	ASSERT_EQ(cfg.mount_size(), 2);
	EXPECT_TRUE(cfg.mount(0).has_is_dir());
	EXPECT_FALSE(cfg.mount(1).has_is_dir());
	// Neither source mentions mandatory, so true here is the field's default.
	EXPECT_TRUE(cfg.mount(1).mandatory());
	EXPECT_EQ(text->argv, (std::vector<std::string>{"/bin/sh", "-c", "true"}));
	EXPECT_EQ(json->argv, text->argv);
	// The log names the format that accepted each file, which shows that the second one really
	// went through the JSON reader.
	EXPECT_TRUE(loggedLine("Parsed TextProto config from '" + dir_.file("text") + "':\n'"));
	EXPECT_TRUE(loggedLine("Parsed JSON config from '" + dir_.file("json") + "':\n'"));
}

// Each case lists fragments that must all appear in the log, with %s standing for the file's path.
// Positions count from 1: in "hostname = [" the name fills columns 1 to 8 and a space is column 9,
// so the error at 1:10 points to the equals sign.
TEST_F(ConfigTest, RefusedFiles) {
	struct {
		const char* name;
		const char* content;  // null: no file at all
		std::vector<std::string> lines;
	} cases[] = {
	    {"empty", "", {"Config file '%s' is empty"}},
	    {"missing", nullptr, {"Couldn't read config file '%s'"}},
	    {"neither", "hostname = [",
	        {"Config file '%s' failed to parse as either TextProto or ProtoJSON",
	            "ProtoTextFormat: 1:10: ", "ProtoJSON parse status: 'INVALID_ARGUMENT:"}},
	    {"unknown_key", "{'hostname': 'x', 'no_such_key': 1,}",
	        {"failed to parse as either TextProto or ProtoJSON",
	            "ProtoJSON parse status: 'INVALID_ARGUMENT:no_such_key: Cannot find field.'"}},
	    {"unknown_enum", "mode: SOMETIMES", {"failed to parse as either"}},
	    {"text_mount_without_dst", "mount { src: \"/lib\" }", {"failed to parse as either"}},
	    {"extra_after_json", "{} {}", {"failed to parse as either"}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		auto tvk = newRecord();
		const std::string path = dir_.file(c.name);
		// A null content leaves the path absent, while an empty string creates a file of zero
		// bytes; the two give different messages.
		if (c.content) {
			testutil::writeFile(path, c.content);
		}
		// Several cases expect the same "failed to parse" text, so without emptying the log a line
		// from an earlier case could satisfy a later one.
		truncate(log_path_.c_str(), 0);
		EXPECT_FALSE(config::parseFile(tvk.get(), path.c_str()));
		for (std::string line : c.lines) {
			// Replaces the first %s only, so an entry may hold at most one.
			if (size_t pos = line.find("%s"); pos != std::string::npos) {
				line.replace(pos, 2, path);
			}
			EXPECT_TRUE(loggedLine(line)) << line << "\nnot in:\n" << logged();
		}
	}
}

TEST_F(ConfigTest, BlanksParseAsAnEmptyTextConfiguration) {
	// Unlike a file of zero bytes, which is refused, a file with only blanks or a comment is a
	// valid configuration with no field set.
	for (const char* content : {"  \n\t\n", "# only a comment\n"}) {
		auto tvk = newRecord();
		// Set beforehand to show that a parse replaces the whole message instead of merging into
		// it.
		tvk->cfg.set_hostname("from an option");
		ASSERT_TRUE(parse(tvk.get(), content)) << content;
		// The message must equal one with nothing set, so the values read below are the schema's
		// defaults and were not written in by the reader.
		EXPECT_TRUE(MessageDifferencer::Equals(tvk->cfg, torvik::TorvikConfig()));
		EXPECT_EQ(tvk->proc_path, "");
		EXPECT_EQ(tvk->cfg.hostname(), "TORVIK");
		EXPECT_EQ(tvk->cfg.time_limit(), 600u);
		EXPECT_EQ(tvk->cfg.cgroup_mem_swap_max(), -1);
		EXPECT_TRUE(tvk->cfg.clone_newnet());
		EXPECT_FALSE(tvk->cfg.clone_newtime());
	}
}

TEST_F(ConfigTest, AnEarlierFileLeavesNothingBehind) {
	auto tvk = newRecord();
	ASSERT_TRUE(parse(tvk.get(), "{hostname: 'first', timeLimit: 5}", "a"));
	EXPECT_EQ(tvk->cfg.hostname(), "first");
	// Fails after the reader has already met hostname.
	ASSERT_FALSE(parse(tvk.get(), "{hostname: 'broken', bogus: 1}", "b"));
	// Neither 'first' nor 'broken' may survive, and the time limit must return from 5 to the
	// default 600.
	ASSERT_TRUE(parse(tvk.get(), "{}", "c"));
	EXPECT_EQ(tvk->cfg.hostname(), "TORVIK");
	EXPECT_EQ(tvk->cfg.time_limit(), 600u);
}

TEST_F(ConfigTest, RunTimeListsAccumulate) {
	auto tvk = newRecord();
	// Entries present before any file is read must stay in front. The descriptors grow from 0,1,2
	// to 0,1,2,7, then gain 9 and 10 from the first file and 11 from the second, although cfg
	// itself is replaced each time.
	tvk->uids.push_back({5, 5, 1, false});
	tvk->openfds.push_back(7);
	ASSERT_TRUE(parse(tvk.get(),
	    "pass_fd: 9 pass_fd: 10\n"
	    "uidmap { inside_id: \"0\" outside_id: \"1000\" }\n"
	    "gidmap { inside_id: \"0\" outside_id: \"1000\" count: 3 use_newidmap: true }\n",
	    "a"));
	ASSERT_TRUE(parse(tvk.get(), "{passFd: [11], uidmap: {insideId: '1', outsideId: '1001'}}", "b"));

	EXPECT_EQ(tvk->openfds, (std::vector<int>{0, 1, 2, 7, 9, 10, 11}));
	ASSERT_EQ(tvk->uids.size(), 3u);
	EXPECT_EQ(tvk->uids[0].inside_id, 5u);
	EXPECT_EQ(tvk->uids[1].outside_id, 1000u);
	// The first uidmap gives no count, so it covers a single id.
	EXPECT_EQ(tvk->uids[1].count, 1u);
	EXPECT_EQ(tvk->uids[2].inside_id, 1u);
	ASSERT_EQ(tvk->gids.size(), 1u);
	EXPECT_EQ(tvk->gids[0].count, 3u);
	EXPECT_TRUE(tvk->gids[0].use_newidmap);
}

TEST_F(ConfigTest, ProgramComesFromTheLastFileThatNamesOne) {
	auto tvk = newRecord();
	tvk->argv = {"/from/the/command/line"};
	ASSERT_TRUE(parse(tvk.get(), "hostname: \"x\"", "none"));
	EXPECT_EQ(tvk->argv, (std::vector<std::string>{"/from/the/command/line"}));

	ASSERT_TRUE(parse(tvk.get(), "exec_bin { path: \"/bin/a\" arg: \"1\" }", "first"));
	ASSERT_TRUE(parse(tvk.get(), "exec_bin { path: \"/bin/b\" arg: \"2\" arg0: \"bee\" }", "second"));
	// arg0 takes the place of the path as argv[0], so "/bin/b" does not appear, and nothing is
	// left of the first file's program.
	EXPECT_EQ(tvk->argv, (std::vector<std::string>{"bee", "2"}));

	// A program without its path is refused, in JSON too.
	EXPECT_FALSE(parse(tvk.get(), "{execBin: {arg0: 'only'}}", "json"));
	EXPECT_EQ(tvk->argv, (std::vector<std::string>{"bee", "2"}));
}

TEST_F(ConfigTest, Environment) {
	// Both variables are forced into a known state, whatever environment the test was started
	// with.
	setenv("TORVIK_TEST_SET", "value", 1);
	unsetenv("TORVIK_TEST_UNSET");
	auto tvk = newRecord();
	tvk->cfg.add_envar("FROM_OPTION=1");
	ASSERT_TRUE(parse(tvk.get(),
	    "envar: \"TORVIK_TEST_SET\" envar: \"TORVIK_TEST_UNSET\" envar: \"A=b=c\""));
	// A bare name takes its value from the process's environment, an unset one is dropped with a
	// log line without failing the parse, and an entry with an equals sign passes unchanged.
	// FROM_OPTION is gone because cfg was replaced.
	EXPECT_EQ(std::vector<std::string>(tvk->cfg.envar().begin(), tvk->cfg.envar().end()),
	    (std::vector<std::string>{"TORVIK_TEST_SET=value", "A=b=c"}));
	EXPECT_TRUE(loggedLine("Requested to use the 'TORVIK_TEST_UNSET' envar, but it's not set"));
}

TEST_F(ConfigTest, ProcfsOnlyWhenTheFileAsksForIt) {
	auto tvk = newRecord();
	ASSERT_TRUE(parse(tvk.get(), "mount_proc: true"));
	EXPECT_EQ(tvk->proc_path, "/proc");
	// The same record is used again, so this also shows that a path set by an earlier file is
	// cleared.
	ASSERT_TRUE(parse(tvk.get(), "mount_proc: false"));
	EXPECT_EQ(tvk->proc_path, "");
}

TEST_F(ConfigTest, LogSettingsTakeEffect) {
	const std::string file_log = dir_.file("file.log");
	auto tvk = newRecord();
	// With both, the file wins.
	ASSERT_TRUE(parse(tvk.get(), "log_fd: 1 log_file: \"" + file_log + "\" log_level: WARNING"));
	EXPECT_EQ(logs::getLogLevel(), logs::WARNING);
	LOG_W("into the file");
	EXPECT_NE(testutil::readFile(file_log).find("into the file"), std::string::npos);

	// Without log_level the level stays.
	ASSERT_TRUE(parse(tvk.get(), "log_file: \"" + file_log + "\""));
	EXPECT_EQ(logs::getLogLevel(), logs::WARNING);
	ASSERT_TRUE(parse(tvk.get(), "log_file: \"" + file_log + "\" log_level: DEBUG"));
	EXPECT_EQ(logs::getLogLevel(), logs::DEBUG);
}

TEST_F(ConfigTest, DebugLineShowsContentByItsLength) {
	auto tvk = newRecord();
	ASSERT_TRUE(parse(tvk.get(), "mount { dst: \"/etc/x\" src_content: \"secret-bytes\" }"));
	EXPECT_FALSE(loggedLine("secret-bytes"));
	EXPECT_TRUE(loggedLine("src_content: \"[12 bytes]\""));
	// Only the logged form is shortened: the message keeps all 12 bytes, which the jail's mount
	// needs.
	EXPECT_EQ(tvk->cfg.mount(0).src_content(), "secret-bytes");
}

TEST(ConfigRLimit, AdjustRLimit) {
	struct rlimit64 cur;
	// SOFT and HARD are expected to return the process's present limits, so these are read first.
	ASSERT_EQ(util::getrlimit(RLIMIT_NOFILE, &cur), 0);
	struct {
		torvik::RLimit kind;
		uint64_t value;
		unsigned long mul;
		uint64_t want;
	} cases[] = {
	    {torvik::VALUE, 4096, 1048576, 1ULL << 32},
	    {torvik::VALUE, 7, 1, 7},
	    {torvik::VALUE, 1ULL << 50, 1048576, RLIM64_INFINITY},
	    {torvik::VALUE, ~0ULL, 1024, RLIM64_INFINITY},
	    {torvik::INF, 3, 1, RLIM64_INFINITY},
	    {torvik::SOFT, 3, 1048576, cur.rlim_cur},
	    {torvik::HARD, 3, 1048576, cur.rlim_max},
	};
	// VALUE multiplies: 4096 * 1048576 is 2^12 * 2^20 = 2^32. A product past 64 bits, such as 2^50
	// * 2^20 = 2^70, becomes RLIM64_INFINITY instead of wrapping. INF, SOFT and HARD ignore the
	// value and the multiplier.
	for (const auto& c : cases) {
		EXPECT_EQ(config::adjustRLimit(RLIMIT_NOFILE, c.kind, c.value, c.mul), c.want)
		    << c.kind << " " << c.value << " " << c.mul;
	}
	// An unknown kind ends the process, so the call runs in a child that gtest starts. Its log is
	// sent to stderr because that is where gtest looks for the message; 7 is the number of
	// RLIMIT_NOFILE.
	EXPECT_EXIT(
	    {
		    logs::logFile("", STDERR_FILENO);
		    config::adjustRLimit(RLIMIT_NOFILE, (torvik::RLimit)9, 1, 1);
	    },
	    ::testing::ExitedWithCode(255), "Unknown rlimit value type for rlimit:7");
}

// The launcher itself, given files that cannot be used.
TEST(ConfigLauncher, UnusableFileEndsTheLauncher) {
	testutil::TempDir dir;
	// One content is refused as empty and the other fails both parsers; the launcher treats them
	// alike.
	for (const char* content : {"", "not a configuration"}) {
		testutil::writeFile(dir.file("cfg"), content);
		testutil::Child torvik({TORVIK_BIN, "-C", dir.file("cfg"), "--", "/bin/true"});
		EXPECT_EQ(testutil::exitCode(torvik.wait()), 255);
		EXPECT_NE(torvik.err().find("Couldn't parse configuration from '" + dir.file("cfg") + "' file"),
		    std::string::npos)
		    << torvik.err();
	}
}

// What the launcher logs about its jail: the lines of the parameter log
// (mode, jail parameters, mount points, id maps) without their time.
std::vector<std::string> jailLines(const std::string& err) {
	// Group 1 is the text after the level and the bracketed field. Only [I] lines with one of
	// these labels match, so other output is skipped.
	static const std::regex line(
	    R"(\[I\]\[[^\]]*\] ((Mode|Jail parameters|Mount|Symlink|Uid map|Gid map): .*))");
	std::vector<std::string> got;
	for (const auto& l : util::strSplit(err, '\n')) {
		std::smatch m;
		// regex_match has to cover the entire line, so a label in the middle of some other message
		// does not count.
		if (std::regex_match(l, m, line)) {
			got.push_back(m[1]);
		}
	}
	return got;
}

// The same settings given as options, as a text file and as a JSON file
// (single quotes, bare keys, lowerCamelCase, a single value for a list,
// trailing commas) give the same jail.
TEST(ConfigLauncher, SameJailFromOptionsAndFiles) {
	testutil::TempDir dir;
	testutil::writeFile(dir.file("text"), R"(
mode: EXECVE
hostname: "jailbox"
port: 8080
bindhost: "127.0.0.1"
max_conns: 7
max_conns_per_ip: 3
time_limit: 33
max_cpus: 1
clone_newnet: false
clone_newipc: false
keep_caps: true
disable_no_new_privs: true
disable_rl: true
mount_proc: true
mount { src: "/" dst: "/" is_bind: true }
mount { dst: "/tmp" fstype: "tmpfs" options: "size=4194304" rw: true is_dir: true }
mount { src: "none" dst: "/run" fstype: "tmpfs" options: "size=1m" rw: true }
mount { src: "/proc/self/fd" dst: "/tmp/fd" is_symlink: true rw: true }
uidmap { inside_id: "5" outside_id: "0" count: 1 }
gidmap { inside_id: "6" outside_id: "0" }
exec_bin { path: "/bin/sh" arg: "-c" arg: "id -u; id -g; hostname; readlink /tmp/fd" }
)");
	testutil::writeFile(dir.file("json"), R"({
  mode: 'EXECVE',
  'hostname': 'jailbox',
  port: 8080,
  bindhost: '127.0.0.1',
  maxConns: 7,
  max_conns_per_ip: 3,
  timeLimit: 33,
  maxCpus: 1,
  cloneNewnet: false,
  clone_newipc: false,
  keepCaps: true,
  disableNoNewPrivs: true,
  disableRl: true,
  mountProc: true,
  mount: [{src: '/', dst: '/', isBind: true},
          {dst: '/tmp', fstype: 'tmpfs', options: 'size=4194304', rw: true, isDir: true},
          {src: 'none', dst: '/run', fstype: 'tmpfs', options: 'size=1m', rw: true},
          {src: '/proc/self/fd', dst: '/tmp/fd', isSymlink: true, rw: true,}],
  uidmap: [{insideId: '5', outsideId: '0', count: 1}],
  gidmap: {inside_id: '6', outside_id: '0',},
  execBin: {path: '/bin/sh', arg: ['-c', 'id -u; id -g; hostname; readlink /tmp/fd'],},
})");
	// The option -T names only a path, yet its mount is expected with size=4194304 and dir:true,
	// so the two files have to spell these out to give the same jail.
	const std::vector<std::vector<std::string>> runs = {
	    // The port selects LISTEN; the mode after it wins.
	    {TORVIK_BIN, "-p", "8080", "-M", "e", "--bindhost", "127.0.0.1", "-H", "jailbox",
	        "--max_conns", "7", "-i", "3", "-t", "33", "--max_cpus", "1", "-N",
	        "--disable_clone_newipc", "--keep_caps", "--disable_no_new_privs",
	        "--disable_rlimits", "-R", "/", "-T", "/tmp", "-m", "none:/run:tmpfs:size=1m",
	        "-s", "/proc/self/fd:/tmp/fd", "-u", "5:0:1", "-g", "6:0", "--", "/bin/sh", "-c",
	        "id -u; id -g; hostname; readlink /tmp/fd"},
	    {TORVIK_BIN, "-C", dir.file("text")},
	    {TORVIK_BIN, "-C", dir.file("json")},
	};
	std::vector<std::vector<std::string>> jails;
	for (const auto& argv : runs) {
		testutil::Child torvik(argv);
		EXPECT_EQ(testutil::exitCode(torvik.wait()), 0) << argv.back() << "\n" << torvik.err();
		// The program's own output shows that the settings took effect and were not merely logged:
		// ids 5 and 6 come from the maps, then the hostname and the symlink's target.
		EXPECT_EQ(torvik.out(), "5\n6\njailbox\n/proc/self/fd\n") << argv.back();
		// The checks above do not stop the test on failure, so there is one entry for each run and
		// the indexes 0 to 2 below stay valid.
		jails.push_back(jailLines(torvik.err()));
	}
	// Order matters: the mounts follow the order in which they were given, and /proc comes last
	// although mount_proc stands before them in the files. The gid map names no count and is
	// logged with 1.
	const std::vector<std::string> want = {
	    "Mode: STANDALONE_EXECVE",
	    "Jail parameters: hostname:'jailbox', chroot:'', process:'/bin/sh', "
	    "bind:[127.0.0.1]:8080, max_conns:7, max_conns_per_ip:3, time_limit:33, "
	    "daemonize:false, clone_newnet:false, clone_newuser:true, clone_newns:true, "
	    "clone_newpid:true, clone_newipc:false, clone_newuts:true, cgroupv2:false, "
	    "keep_caps:true, disable_no_new_privs:true, max_cpus:1",
	    "Mount: '/' -> '/' type:'' options:''",
	    "Mount: '/tmp' type:'tmpfs' options:'size=4194304' dir:true",
	    "Mount: 'none' -> '/run' type:'tmpfs' options:'size=1m'",
	    "Symlink: '/proc/self/fd' -> '/tmp/fd' type:'' options:'' symlink:true",
	    "Mount: '/proc' type:'proc' options:'' dir:true",
	    "Uid map: inside_uid:5 outside_uid:0 count:1 newuidmap:false",
	    "Gid map: inside_gid:6 outside_gid:0 count:1 newgidmap:false",
	};
	// Whole lists are compared, so a missing, extra or reordered line fails as well as a changed
	// one.
	EXPECT_EQ(jails[0], want);
	EXPECT_EQ(jails[1], want);
	EXPECT_EQ(jails[2], want);
}

}  // namespace
