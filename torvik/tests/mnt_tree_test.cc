// Mount trees built by mnt::initNs for real: each case runs in a child that is
// root of its own user, mount and PID namespaces, then reports what it can see
// from inside the new root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "mnt.h"
#include "mnt_test_util.h"
#include "test_util.h"
#include "torvik.h"
#include "util.h"

namespace {

using namespace std::string_literals;

using mnttest::createErrno;
using mnttest::inNamespaces;
using mnttest::LogCapture;

// Builds mount trees with mnt::initNs and checks them from inside. A case fills tvk_.cfg with
// mount points through the fixture's add helpers, then passes inNamespaces a lambda that calls
// initNs and folds what it observes into one string. That string carries the results out of the
// child, since a gtest expectation failing there would not reach the test process; the parent
// compares it as a whole. Access attempts appear in it as errno values, with 0 for success. Log
// lines are read through a LogCapture, which has to exist before the child is forked.
std::string readAll(const char* path) {
	std::string s;
	if (!util::readFromFileToStr(path, &s)) {
		return "<unreadable>";
	}
	return s;
}

// A jail root directory of the test's own (mount targets are created in it),
// a file and a directory to bind.
class MntTree : public ::testing::Test {
protected:
	// The jail root starts as an empty directory, so whatever a case finds in it was put there by
	// initNs or by the case itself.
	void SetUp() override {
		root_ = host_.file("root");
		ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(host_.file("dir").c_str(), 0755), 0);
		testutil::writeFile(host_.file("file"), "host bytes");
		// Recorded before a user namespace is entered: the child is root in its own, so getuid()
		// there would give 0 instead of the id outside.
		tvk_.orig_uid = getuid();
		tvk_.orig_euid = geteuid();
	}

	// Appends one mount point and returns a pointer into cfg, which keeps ownership. Appending
	// more points does not move it, so a case can go on setting fields of an earlier one. Fields
	// not set here keep the message's defaults.
	torvik::MountPt* add(const std::string& src, const std::string& dst) {
		torvik::MountPt* mp = tvk_.cfg.add_mount();
		// An empty src leaves the field unset, as for tmpfs, proc and inline content, which have
		// no source path.
		if (!src.empty()) {
			mp->set_src(src);
		}
		mp->set_dst(dst);
		return mp;
	}
	// The jail root as the command line makes it from --chroot.
	void addRoot(bool rw = false) {
		torvik::MountPt* mp = add(root_, "/");
		mp->set_is_bind(true);
		mp->set_rw(rw);
		mp->set_is_dir(true);
	}
	// is_dir stays unset even when the source is a directory; the cases bind both files and
	// directories through here.
	torvik::MountPt* addBind(const std::string& src, const std::string& dst, bool rw) {
		torvik::MountPt* mp = add(src, dst);
		mp->set_is_bind(true);
		mp->set_rw(rw);
		return mp;
	}

	// initNs fails in the namespaces and logs message.
	void expectStepFails(const std::string& message) {
		// Created before the fork, so that lines logged inside the namespaces land in the captured
		// file.
		LogCapture log;
		std::string res = inNamespaces([&] { return mnt::initNs(&tvk_) ? "ok" : "failed"; });
		// Compared exactly: a child that died would have " [status N]" in its result, so a crash
		// does not pass for a refused step.
		EXPECT_EQ(res, "failed");
		EXPECT_TRUE(log.has(message)) << log.text();
	}

	testutil::TempDir host_;
	std::string root_;
	tvk_t tvk_;
};

// The same host directory is bound twice, once writable and once read-only, so the different
// results can come only from the mounts. /etc does not exist in the empty root, and the root ends
// up read-only although targets had to be made in it.
TEST_F(MntTree, ReadOnlyRootWithWritableAndReadOnlyBinds) {
	addRoot();
	addBind(host_.file("dir"), "/rwdir", true);
	addBind(host_.file("dir"), "/rodir", false);
	addBind(host_.file("file"), "/etc/rofile", false);
	tvk_.cfg.set_cwd("/rwdir");
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		char cwd[256] = {};
		std::string r = std::string("cwd=") + getcwd(cwd, sizeof(cwd));
		r += " root=" + std::to_string(createErrno("/newfile"));
		r += " rw=" + std::to_string(createErrno("/rwdir/new"));
		r += " ro=" + std::to_string(createErrno("/rodir/new"));
		int fd = open("/etc/rofile", O_WRONLY | O_CLOEXEC);
		// errno means something only after a failed open; a successful one is reported as 0.
		r += " rofile=" + std::to_string(fd == -1 ? errno : 0);
		r += " content=" + readAll("/etc/rofile");
		return r;
	});
	// 30 is EROFS. Being root does not help against it, so it tells a read-only mount from a mere
	// permission problem.
	EXPECT_EQ(res, "cwd=/rwdir root=30 rw=0 ro=30 rofile=30 content=host bytes");
}

TEST_F(MntTree, WritableRootWhenAskedFor) {
	addRoot(/*rw=*/true);
	tvk_.root_rw = true;
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		// createErrno would remove the file again; here it has to outlive the child, so that the
		// parent can look for it.
		int fd = open("/new", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		if (fd == -1) {
			return std::string("open: ") + strerror(errno);
		}
		close(fd);
		return std::string("ok");
	});
	EXPECT_EQ(res, "ok");
	struct stat st;
	// Runs outside the child's mount namespace: finding the file shows that the jail's root was
	// the real directory and not a copy.
	EXPECT_EQ(stat((root_ + "/new").c_str(), &st), 0) << "the write reached the chroot directory";
}

TEST_F(MntTree, TmpfsProcContentAndSymlink) {
	addRoot();
	torvik::MountPt* tmp = add("", "/tmp");
	tmp->set_fstype("tmpfs");
	// The size is 16 pages of 4096 bytes, which statvfs reports back as f_blocks * f_frsize =
	// 65536. The mode comes back as 710 because %o prints no leading zero.
	tmp->set_options("size=65536,mode=0710");
	tmp->set_rw(true);
	tmp->set_is_dir(true);
	torvik::MountPt* proc = add("", "/proc");
	proc->set_fstype("proc");
	proc->set_is_dir(true);
	// Below the jail's /tmp, so that no target is created on the host.
	torvik::MountPt* content = add("", "/tmp/etc/content");
	// The s suffix keeps all nine bytes. A plain literal would end at the embedded NUL and leave
	// just "line".
	content->set_src_content("line\0two\n"s);
	// For a symlink, src is the text of the link and dst the place where it is made. The text is
	// resolved inside the jail.
	add("/tmp/etc/content", "/tmp/link")->set_is_symlink(true);
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		std::string r;
		struct statvfs vfs;
		struct stat st;
		statvfs("/tmp", &vfs);
		stat("/tmp", &st);
		r += "tmp_blocks=" + std::to_string(vfs.f_blocks * vfs.f_frsize);
		char mode[8];
		// The mask drops the file type bits and keeps the permissions together with the setuid,
		// setgid and sticky bits.
		snprintf(mode, sizeof(mode), "%o", (unsigned)(st.st_mode & 07777));
		r += std::string(" tmp_mode=") + mode;
		r += " tmp_w=" + std::to_string(createErrno("/tmp/x"));
		// Only this namespace's processes: pid 1 is us.
		r += " self=" + readAll("/proc/self/stat").substr(0, 2);
		r += " pid2=" + std::to_string(access("/proc/2", F_OK) == -1 ? errno : 0);
		statvfs("/proc", &vfs);
		r += " proc_ro=" + std::to_string(vfs.f_flag & ST_RDONLY);
		r += " content=" + util::StrQuote(readAll("/tmp/etc/content"));
		int fd = open("/tmp/etc/content", O_WRONLY | O_CLOEXEC);
		r += " content_w=" + std::to_string(fd == -1 ? errno : 0);
		// readlink writes no terminating NUL. The zeroed buffer and the byte held back supply it.
		char link[64] = {};
		readlink("/tmp/link", link, sizeof(link) - 1);
		r += std::string(" link=") + link + " via=" + util::StrQuote(readAll("/tmp/link"));
		return r;
	});
	// self=1 is followed by two spaces: one is the second character taken from the stat line,
	// which rules out a pid such as 12, the other starts the next field. pid2=2 is ENOENT, and
	// proc_ro=1 is ST_RDONLY, since the proc point did not ask for rw.
	EXPECT_EQ(res,
	    "tmp_blocks=65536 tmp_mode=710 tmp_w=0 self=1  pid2=2 proc_ro=1 content='line\0two\n' "
	    "content_w=30 link=/tmp/etc/content via='line\0two\n'"s);
}

TEST_F(MntTree, MountFlagsAreInForce) {
	addRoot();
	torvik::MountPt* bin = addBind("/bin", "/xbin", false);
	bin->set_noexec(true);
	bin->set_nosuid(true);
	// This mount gets other flags than /xbin. noexec must not show up on it, so flags carried over
	// from one point to the next would be noticed.
	torvik::MountPt* tmp = add("", "/tmp");
	tmp->set_fstype("tmpfs");
	tmp->set_rw(true);
	tmp->set_nodev(true);
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		struct statvfs bin_vfs, tmp_vfs;
		statvfs("/xbin", &bin_vfs);
		statvfs("/tmp", &tmp_vfs);
		std::string r = "xbin:";
		r += (bin_vfs.f_flag & ST_RDONLY) ? " ro" : " rw";
		r += (bin_vfs.f_flag & ST_NOEXEC) ? " noexec" : "";
		r += (bin_vfs.f_flag & ST_NOSUID) ? " nosuid" : "";
		r += " tmp:";
		r += (tmp_vfs.f_flag & ST_RDONLY) ? " ro" : " rw";
		r += (tmp_vfs.f_flag & ST_NODEV) ? " nodev" : "";
		r += (tmp_vfs.f_flag & ST_NOEXEC) ? " noexec" : "";
		// What noexec is for: the kernel refuses to run the file.
		char* argv[] = {(char*)"true", nullptr};
		// execv returns only on failure. If it succeeded, the child would become that program and
		// the result string would be lost, which fails the comparison too.
		execv("/xbin/true", argv);
		r += std::string(" exec: ") + strerror(errno);
		return r;
	});
	EXPECT_EQ(res, "xbin: ro noexec nosuid tmp: rw nodev exec: Permission denied");
}

TEST_F(MntTree, RemountKeepsFlagsLockedByTheUserNamespace) {
	// Flags of a mount inherited from a more privileged namespace cannot be
	// dropped: a remount that left them out would fail with EPERM.
	const std::string locked = host_.file("locked");
	ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
	addRoot();
	addBind(locked, "/locked", false);
	// The second lambda runs first, outside the user namespace. Its mount is what the jail then
	// inherits with locked flags.
	std::string res = inNamespaces(
	    [&] {
		    if (!mnt::initNs(&tvk_)) {
			    return std::string("initNs failed");
		    }
		    struct statvfs vfs;
		    statvfs("/locked", &vfs);
		    // The host's tmpfs is mounted without MS_RDONLY, so "ro" comes from the jail's own
		    // bind, while the other four flags come from the inherited mount.
		    std::string r = (vfs.f_flag & ST_RDONLY) ? "ro" : "rw";
		    r += (vfs.f_flag & ST_NOSUID) ? ",nosuid" : "";
		    r += (vfs.f_flag & ST_NODEV) ? ",nodev" : "";
		    r += (vfs.f_flag & ST_NOEXEC) ? ",noexec" : "";
		    r += (vfs.f_flag & ST_NOATIME) ? ",noatime" : "";
		    return r;
	    },
	    [&] {
		    return mount(nullptr, locked.c_str(), "tmpfs",
		               MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME, "size=65536") == 0;
	    });
	EXPECT_EQ(res, "ro,nosuid,nodev,noexec,noatime");
}

// The point does not call set_mandatory, so this also pins down that mount points are mandatory
// unless told otherwise.
TEST_F(MntTree, MandatoryPointFailsTheStep) {
	addRoot();
	addBind(host_.file("missing"), "/data", true);
	expectStepFails("Failed to mount mandatory point: '/data'");
}

TEST_F(MntTree, NonMandatoryFailuresOnlyWarn) {
	addRoot();
	addBind(host_.file("missing"), "/data", true)->set_mandatory(false);
	// The source directory exists; the unset prefix variable is the one thing wrong with this
	// point.
	torvik::MountPt* env = addBind(host_.path(), "/dir2", true);
	env->set_prefix_src_env("MNT_TEST_UNSET_PREFIX");
	env->set_mandatory(false);
	// A good point between the bad ones shows that the list is still worked through after a
	// failure. It also occupies /after, which makes the symlink below fail with "File exists".
	addBind(host_.file("dir"), "/after", true);
	torvik::MountPt* link = add("/x", "/after");
	link->set_is_symlink(true);
	link->set_mandatory(false);
	unsetenv("MNT_TEST_UNSET_PREFIX");
	LogCapture log;
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		return "data=" + std::to_string(access("/data", F_OK) == -1 ? errno : 0) +
		       " dir2=" + std::to_string(access("/dir2", F_OK) == -1 ? errno : 0) +
		       " after=" + std::to_string(access("/after", F_OK) == -1 ? errno : 0);
	});
	// A failed bind of a missing source leaves only its empty target behind.
	EXPECT_EQ(res, "data=0 dir2=2 after=0");
	// The child has ended by now, so the captured text holds its lines.
	EXPECT_TRUE(log.has("prepareMountPoint():")) << log.text();
	EXPECT_TRUE(log.has("Environment variable not set: 'MNT_TEST_UNSET_PREFIX'")) << log.text();
	EXPECT_TRUE(log.has("mount('" + host_.file("missing") + "' -> ")) << log.text();
	EXPECT_TRUE(log.has("//after') failed (non-mandatory): File exists")) << log.text();
}

TEST_F(MntTree, UnsetPrefixVariableFailsAMandatoryPoint) {
	// The environment is changed in the test process before the fork, and the child inherits it.
	unsetenv("MNT_TEST_UNSET_PREFIX");
	setenv("MNT_TEST_SET_PREFIX", host_.path().c_str(), 1);
	addRoot();
	torvik::MountPt* by_src = addBind("/dir", "/d", true);
	by_src->set_prefix_src_env("MNT_TEST_UNSET_PREFIX");
	// The source resolves; the destination's variable is missing.
	torvik::MountPt* by_dst = addBind("/dir", "/e", true);
	by_dst->set_prefix_src_env("MNT_TEST_SET_PREFIX");
	by_dst->set_prefix_dst_env("MNT_TEST_UNSET_PREFIX");
	for (torvik::MountPt* failing : {by_src, by_dst}) {
		SCOPED_TRACE(failing->dst());
		by_src->set_mandatory(failing != by_src);
		by_dst->set_mandatory(failing != by_dst);
		expectStepFails("Failed to mount mandatory point: ''");
		// Non-mandatory, the same point only warns and the tree is built.
		failing->set_mandatory(false);
		by_src->set_mandatory(false);
		by_dst->set_mandatory(false);
		// A second capture: the one inside expectStepFails is gone, so this text belongs to the
		// run with both points non-mandatory.
		LogCapture log;
		EXPECT_EQ(inNamespaces([&] { return mnt::initNs(&tvk_) ? "ok" : "failed"; }), "ok");
		EXPECT_TRUE(log.has("Environment variable not set: 'MNT_TEST_UNSET_PREFIX'")) << log.text();
	}
}

TEST_F(MntTree, PrefixVariablesArePutInFront) {
	addRoot();
	// Prefix and path are simply joined: /run and /data give /run/data. The slash comes from the
	// path, as neither variable ends in one.
	torvik::MountPt* mp = addBind("/file", "/data", false);
	mp->set_prefix_src_env("MNT_TEST_SRC_PREFIX");
	mp->set_prefix_dst_env("MNT_TEST_DST_PREFIX");
	setenv("MNT_TEST_SRC_PREFIX", host_.path().c_str(), 1);
	setenv("MNT_TEST_DST_PREFIX", "/run", 1);
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		return readAll("/run/data");
	});
	EXPECT_EQ(res, "host bytes");
}

TEST_F(MntTree, NoPivotRootMovesTheTreeAndWarns) {
	addRoot();
	addBind(host_.file("file"), "/etc/rofile", false);
	// The visible result must match that of the usual way: the bind is readable and the root is
	// read-only. The warning tells the two apart.
	tvk_.cfg.set_no_pivotroot(true);
	LogCapture log;
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		return readAll("/etc/rofile") + " root=" + std::to_string(createErrno("/newfile"));
	});
	EXPECT_EQ(res, "host bytes root=30");
	EXPECT_TRUE(log.has("Using no_pivotroot is escapable when user posseses relevant "
	                    "capabilities, Use it with care!"))
	    << log.text();
}

// The tmpfs point serves as a probe. Mounted without rw it would be read-only, and "rw" in the
// result shows that the list was left alone. /file is readable because the chroot goes to the
// directory that holds it.
TEST_F(MntTree, WithoutNewNamespaceOnlyChrootAndCwd) {
	tvk_.cfg.set_clone_newns(false);
	tvk_.chroot = host_.path();
	tvk_.cfg.set_cwd("/dir");
	torvik::MountPt* tmp = add("", "/dir");
	tmp->set_fstype("tmpfs");
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		char cwd[256] = {};
		getcwd(cwd, sizeof(cwd));
		struct statvfs vfs;
		statvfs("/dir", &vfs);
		return std::string(cwd) + " " + readAll("/file") +
		       ((vfs.f_flag & ST_RDONLY) ? " ro" : " rw");
	});
	EXPECT_EQ(res, "/dir host bytes rw");
}

TEST_F(MntTree, MissingCwdFailsTheStep) {
	addRoot();
	tvk_.cfg.set_cwd("/nonexistent-cwd");
	expectStepFails("chdir('/nonexistent-cwd'): No such file or directory");
}

TEST_F(MntTree, NewMountInterfaceBuildsNothing) {
	addRoot();
	// Asking for this interface has to end in a failed step, not in a tree built the other way.
	tvk_.use_new_mount_api = true;
	expectStepFails("Failed to build mount tree");
}

TEST_F(MntTree, WorkDirectoriesStayUnmountedOnTheHost) {
	addRoot();
	torvik::MountPt* content = add("", "/tmp/x");
	content->set_src_content("x");
	auto root = mnt::findWorkDir(&tvk_, "root");
	auto tmp = mnt::findWorkDir(&tvk_, "tmp");
	ASSERT_TRUE(root && tmp);
	// Compared with a snapshot and not with an empty string, since mounts that mention this text
	// may exist before the case starts.
	const std::string before = mnttest::mountsMentioning("torvik.");
	std::string res = inNamespaces([&] { return mnt::initNs(&tvk_) ? "ok" : "failed"; });
	EXPECT_EQ(res, "ok");
	EXPECT_EQ(mnttest::mountsMentioning("torvik."), before);
	// Read by the parent: the root work directory was used as a mount point in the child's
	// namespace alone.
	EXPECT_EQ(mnttest::mountsMentioning(*root), "");
}

TEST_F(MntTree, ExecveModeEntersTheTreeThroughAMountChild) {
	addRoot();
	addBind(host_.file("file"), "/etc/rofile", false);
	tvk_.cfg.set_mode(torvik::EXECVE);
	tvk_.cfg.set_cwd("/etc");
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		// The mount child shared its root and cwd with us.
		char cwd[256] = {};
		// The relative name resolves only if the working directory really is the jail's /etc,
		// which getcwd's text alone would not prove.
		return std::string(getcwd(cwd, sizeof(cwd)) ? cwd : "?") + " " + readAll("rofile") +
		       " root=" + std::to_string(createErrno("/new"));
	});
	EXPECT_EQ(res, "/etc host bytes root=30");
}

TEST_F(MntTree, ExecveModeFailsWhenTheMountChildCannotBeWaitedFor) {
	addRoot();
	tvk_.cfg.set_mode(torvik::EXECVE);
	LogCapture log;
	std::string res = inNamespaces([&] {
		// Children are reaped by the kernel: the wait can only fail (ECHILD).
		signal(SIGCHLD, SIG_IGN);
		// A wait that kept retrying would never end: give up after a while.
		signal(SIGALRM, [](int) { _exit(3); });
		// The handler matters as well as the timer: pid 1 of a PID namespace ignores signals left
		// at their default action. Exit status 3 then shows up in the result, which no longer
		// equals "failed".
		alarm(10);
		return mnt::initNs(&tvk_) ? "ok" : "failed";
	});
	EXPECT_EQ(res, "failed");
	EXPECT_TRUE(log.has("): No child processes")) << log.text();
}

// The error happens in the mount child, one process further down. Both its log line and its
// failure have to come back through initNs.
TEST_F(MntTree, ExecveModeMountChildFailureFailsTheStep) {
	addRoot();
	addBind(host_.file("missing"), "/data", true);
	tvk_.cfg.set_mode(torvik::EXECVE);
	expectStepFails("Failed to mount mandatory point: '/data'");
}

}  // namespace
