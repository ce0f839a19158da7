// Whole jails started by the built launcher: a static probe in a root
// directory of the test's own reports the tree it sees. The mount targets the
// launcher creates land in that directory, never elsewhere on the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mnt.h"
#include "mnt_test_util.h"
#include "test_util.h"
#include "torvik.h"

namespace {

using testutil::Child;
using testutil::exitCode;

class MntJail : public ::testing::Test {
protected:
	void SetUp() override {
		root_ = dir_.file("root");
		ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
		testutil::writeFile(root_ + "/probe", testutil::readFile(MNT_PROBE));
		ASSERT_EQ(chmod((root_ + "/probe").c_str(), 0755), 0);
		ASSERT_EQ(mkdir(dir_.file("data").c_str(), 0755), 0);
		testutil::writeFile(dir_.file("data/file"), "data bytes");
	}

	// Runs the probe with requests in a jail made by opts; its exit code.
	int run(const std::vector<std::string>& opts, const std::vector<std::string>& requests) {
		std::vector<std::string> argv = {TORVIK_BIN, "-Mo", "--chroot", root_};
		argv.insert(argv.end(), opts.begin(), opts.end());
		argv.push_back("--");
		argv.push_back("/probe");
		argv.insert(argv.end(), requests.begin(), requests.end());
		Child child(argv);
		int code = exitCode(child.wait());
		out_ = child.out();
		err_ = child.err();
		return code;
	}
	std::string config(const std::string& text) {
		testutil::writeFile(dir_.file("jail.cfg"), text);
		return dir_.file("jail.cfg");
	}

	testutil::TempDir dir_;
	std::string root_;
	std::string out_;
	std::string err_;
};

TEST_F(MntJail, ChrootIsReadOnlyUnlessRw) {
	ASSERT_EQ(run({}, {"write", "/new", "flags", "/", "cwd"}), 0) << err_;
	EXPECT_EQ(out_, "write /new: 30\nflags /: ro\ncwd: /\n");

	ASSERT_EQ(run({"--rw"}, {"write", "/new", "flags", "/"}), 0) << err_;
	EXPECT_EQ(out_, "write /new: 0\nflags /: rw\n");
}

TEST_F(MntJail, BindsTmpfsAndCwd) {
	const std::string data = dir_.file("data");
	ASSERT_EQ(run({"-B", data + ":/rw", "-R", data + ":/ro", "-R", data + "/file:/etc/file", "-T",
	               "/tmp", "-m", "none:/small:tmpfs:size=65536", "-D", "/rw"},
	              {"cwd", "write", "/rw/new", "write", "/ro/new", "read", "/ro/file", "open_w",
	                  "/etc/file", "read", "/etc/file", "write", "/tmp/new", "flags", "/tmp",
	                  "write", "/small/new", "ls", "/"}),
	    0)
	    << err_;
	EXPECT_EQ(out_,
	    "cwd: /rw\n"
	    "write /rw/new: 0\n"
	    "write /ro/new: 30\n"
	    "read /ro/file: 'data bytes'\n"
	    "open_w /etc/file: 30\n"
	    "read /etc/file: 'data bytes'\n"
	    "write /tmp/new: 0\n"
	    "flags /tmp: rw\n"
	    "write /small/new: 0\n"
	    "ls /: etc probe proc ro rw small tmp\n");
	// The targets were made in the chroot directory; the sources are untouched.
	EXPECT_EQ(testutil::readFile(data + "/file"), "data bytes");
	struct stat st;
	EXPECT_EQ(stat((root_ + "/etc/file").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);
}

TEST_F(MntJail, ProcShowsOnlyTheJail) {
	ASSERT_EQ(run({}, {"pids", "/proc", "flags", "/proc", "link", "/proc/self"}), 0) << err_;
	EXPECT_EQ(out_, "pids /proc: 1\nflags /proc: ro\nlink /proc/self: 1\n");

	ASSERT_EQ(run({"--proc_rw"}, {"flags", "/proc"}), 0) << err_;
	EXPECT_EQ(out_, "flags /proc: rw\n");

	// The directory is left from the runs before; nothing is mounted on it now.
	ASSERT_EQ(run({"--disable_proc"}, {"pids", "/proc"}), 0) << err_;
	EXPECT_EQ(out_, "pids /proc: \n");
}

TEST_F(MntJail, ContentFilesSymlinksAndFlags) {
	std::string cfg = config(
	    "mount { dst: \"/etc/motd\" src_content: \"hello\\000jail\\n\" }\n"
	    "mount { src: \"" + dir_.file("data") + "\" dst: \"/nx\" is_bind: true noexec: true "
	    "nosuid: true nodev: true }\n"
	    "mount { dst: \"/t\" fstype: \"tmpfs\" rw: true noexec: true }\n"
	    "mount { src: \"/etc/motd\" dst: \"/motd\" is_symlink: true }\n");
	testutil::writeFile(dir_.file("data/prog"), "#!/probe\n");
	ASSERT_EQ(chmod(dir_.file("data/prog").c_str(), 0755), 0);
	ASSERT_EQ(run({"--config", cfg, "--chroot", root_},
	              {"read", "/etc/motd", "open_w", "/etc/motd", "link", "/motd", "read", "/motd",
	                  "flags", "/nx", "flags", "/t", "exec", "/nx/prog"}),
	    0)
	    << err_;
	EXPECT_EQ(out_,
	    "read /etc/motd: 'hello\\x00jail\\x0a'\n"
	    "open_w /etc/motd: 30\n"
	    "link /motd: /etc/motd\n"
	    "read /motd: 'hello\\x00jail\\x0a'\n"
	    "flags /nx: ro,nosuid,nodev,noexec\n"
	    "flags /t: rw,noexec\n"
	    "exec /nx/prog: 13\n");
}

TEST_F(MntJail, MandatoryAndOptionalPoints) {
	EXPECT_NE(run({"-R", dir_.file("missing") + ":/x"}, {"cwd"}), 0);
	EXPECT_EQ(out_, "");
	EXPECT_NE(err_.find("Failed to mount mandatory point: '/x'"), std::string::npos) << err_;

	std::string cfg = config("mount { src: \"" + dir_.file("missing") +
	                         "\" dst: \"/x\" is_bind: true mandatory: false }\n"
	                         "mount { src: \"/data\" prefix_src_env: \"MNT_JAIL_UNSET\" "
	                         "dst: \"/y\" is_bind: true mandatory: false }\n");
	unsetenv("MNT_JAIL_UNSET");
	ASSERT_EQ(run({"--config", cfg, "--chroot", root_}, {"ls", "/"}), 0) << err_;
	EXPECT_EQ(out_, "ls /: probe x\n");
	EXPECT_NE(err_.find("Environment variable not set: 'MNT_JAIL_UNSET'"), std::string::npos)
	    << err_;

	cfg = config("mount { src: \"/data\" prefix_src_env: \"MNT_JAIL_UNSET\" dst: \"/y\" "
	             "is_bind: true }\n");
	EXPECT_NE(run({"--config", cfg, "--chroot", root_}, {"ls", "/"}), 0);
	EXPECT_EQ(out_, "");
	// The destination is never resolved once the source prefix is missing.
	EXPECT_NE(err_.find("Failed to mount mandatory point: ''"), std::string::npos) << err_;
}

TEST_F(MntJail, NoPivotRootWorksAndWarns) {
	ASSERT_EQ(run({"--no_pivotroot"}, {"write", "/new", "pids", "/proc"}), 0) << err_;
	EXPECT_EQ(out_, "write /new: 30\npids /proc: 1\n");
	EXPECT_NE(err_.find("Using no_pivotroot is escapable"), std::string::npos) << err_;
}

TEST_F(MntJail, WithoutMountNamespaceOnlyChrootAndCwd) {
	ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
	ASSERT_EQ(run({"--disable_clone_newns", "--disable_clone_newuser", "-T", "/tmp", "-D", "/sub"},
	              {"cwd", "ls", "/", "write", "/new"}),
	    0)
	    << err_;
	EXPECT_EQ(out_, "cwd: /sub\nls /: probe sub\nwrite /new: 0\n");
}

TEST_F(MntJail, ExecveModeBuildsTheSameTree) {
	std::vector<std::string> argv = {TORVIK_BIN, "-Me", "--chroot", root_, "-T", "/tmp", "--",
	    "/probe", "write", "/new", "write", "/tmp/new", "pids", "/proc", "cwd"};
	Child child(argv);
	ASSERT_EQ(exitCode(child.wait()), 0) << child.err();
	// The launcher became the probe outside the new PID namespace; the procfs
	// mounted from inside it shows only that namespace's init.
	EXPECT_EQ(child.out(), "write /new: 30\nwrite /tmp/new: 0\npids /proc: 1\ncwd: /\n");
}

TEST_F(MntJail, ContentFilesAreUnlinkedOnceBound) {
	// With the host's root as the jail's, the tmp work directory's tmpfs is
	// seen inside too: nothing may be left in it.
	tvk_t tvk;
	tvk.orig_uid = getuid();
	auto tmp = mnt::findWorkDir(&tvk, "tmp");
	ASSERT_TRUE(tmp.has_value());
	// The files live on a tmpfs over /mnt, not /tmp: the build tree (and the
	// probe) may itself be under /tmp.
	std::string cfg = config("mount { dst: \"/mnt\" fstype: \"tmpfs\" rw: true }\n"
	                         "mount { dst: \"/mnt/a\" src_content: \"first\" }\n"
	                         "mount { dst: \"/mnt/b\" src_content: \"second\" }\n");
	Child child({TORVIK_BIN, "-Mo", "--config", cfg, "--chroot", "/", "--",
	    MNT_PROBE, "read", "/mnt/a", "read", "/mnt/b", "ls", *tmp});
	ASSERT_EQ(exitCode(child.wait()), 0) << child.err();
	EXPECT_EQ(child.out(), "read /mnt/a: 'first'\nread /mnt/b: 'second'\nls " + *tmp + ": \n");
}

TEST_F(MntJail, WorkDirectoriesLeaveNothingMounted) {
	const std::string before = mnttest::mountsMentioning("torvik.");
	std::string cfg = config("mount { dst: \"/c\" src_content: \"x\" }\n");
	ASSERT_EQ(run({"--config", cfg, "--chroot", root_, "-T", "/tmp"}, {"read", "/c"}), 0) << err_;
	EXPECT_EQ(out_, "read /c: 'x'\n");
	EXPECT_EQ(mnttest::mountsMentioning("torvik."), before);
}

}  // namespace
