/*
 * Checks the parts of the mount code that can be tested without mounting: the text forms of flags
 * and mount points, the probe for the new mount API, and the choice and creation of work
 * directories. Where the reason for a decision matters, a LogCapture collects the log and the test
 * searches it. The work directory tests use real host paths under /run/user, /tmp and /dev/shm, so
 * they need the right to create entries there and to change owners. A random user id keeps their
 * names apart from those of real users.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "logs.h"
#include "mnt.h"
#include "mnt_newapi.h"
#include "mnt_test_util.h"
#include "test_util.h"
#include "torvik.h"

namespace {

using mnttest::LogCapture;

TEST(MntFlagsToStr, NamesSetFlagsInTableOrder) {
	// Known bits become names joined by '|', and leftover low bits follow as one hex number, with
	// the separator even when no name precedes it. So 0x200 alone gives "|0x200", and the four
	// bits of 0x3c000000 share one number. The field is 64 bits wide so that bits above the low 32
	// can be tried too.
	const struct {
		uint64_t flags;
		const char* text;
	} cases[] = {
	    {0, ""},
	    {MS_RDONLY | MS_BIND, "MS_RDONLY|MS_BIND"},
	    {MS_BIND | MS_RDONLY | MS_REC | MS_PRIVATE, "MS_RDONLY|MS_BIND|MS_REC|MS_PRIVATE"},
	    {0x200, "|0x200"},
	    {MS_RDONLY | 0x200, "MS_RDONLY|0x200"},
	    {0x3c000000, "|0x3c000000"},
	    {0x80000000ULL, "(uint32_t)MS_NOUSER"},
	    {MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | MS_RELATIME,
	        "MS_NOSUID|MS_NODEV|MS_REMOUNT|MS_BIND|MS_RELATIME"},
	    // Bits above the low 32 are not shown.
	    {(1ULL << 40) | MS_NOEXEC, "MS_NOEXEC"},
	    {1ULL << 33, ""},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(mnt::flagsToStr(c.flags), c.text) << std::hex << c.flags;
	}
}

TEST(MntDescribeMountPt, ListsFieldsThatAreSet) {
	torvik::MountPt proc;
	proc.set_dst("/proc");
	proc.set_fstype("proc");
	EXPECT_EQ(mnt::describeMountPt(proc), "'/proc' type:'proc' options:''");

	torvik::MountPt bind;
	bind.set_src("/usr/lib");
	bind.set_dst("/lib");
	// Does not show in the description; the arrow comes from having a source.
	bind.set_is_bind(true);
	bind.set_options("mode=0755");
	// A false that was set explicitly is printed, while the fields left unset in proc above leave
	// no trace.
	bind.set_is_dir(false);
	bind.set_mandatory(false);
	EXPECT_EQ(mnt::describeMountPt(bind),
	    "'/usr/lib' -> '/lib' type:'' options:'mode=0755' dir:false mandatory:false");

	torvik::MountPt content;
	content.set_dst("/etc/passwd");
	// The explicit length keeps the NUL and the byte after it. The description gives the size, 4,
	// and not the content.
	content.set_src_content(std::string("ab\0c", 4));
	content.set_is_dir(true);
	EXPECT_EQ(
	    mnt::describeMountPt(content), "'/etc/passwd' type:'' options:'' dir:true src_content_len:4");

	torvik::MountPt link;
	link.set_src("/proc/self/fd");
	link.set_dst("/dev/fd");
	link.set_is_symlink(true);
	EXPECT_EQ(mnt::describeMountPt(link), "'/proc/self/fd' -> '/dev/fd' type:'' options:'' symlink:true");
}

// Quotes and backslashes inside a value get a backslash in front; a space stays as it is.
TEST(MntDescribeMountPt, QuotesSpecialCharacters) {
	torvik::MountPt mp;
	mp.set_src("/a'b");
	mp.set_dst("/c d");
	mp.set_options("a\\b");
	EXPECT_EQ(mnt::describeMountPt(mp), R"('/a\'b' -> '/c d' type:'' options:'a\\b')");
}

TEST(MntNewApi, IsUnavailableAndSaysWhy) {
	LogCapture log;
	// Holds for a build without compile-time support: the call must return false and also log the
	// reason.
	EXPECT_FALSE(mnt::newapi::isAvailable());
	EXPECT_NE(log.text().find("New mount API unavailable: missing compile-time support"),
	    std::string::npos)
	    << log.text();
}

// Work directories of a user id that nobody else uses, removed afterwards.
class MntWorkDir : public ::testing::Test {
protected:
	void SetUp() override {
		unsetenv("TMPDIR");
		// Gives 3000000000 to 3999999999, which still fits in an unsigned 32-bit id.
		tvk_.orig_uid = 3000000000u + std::random_device{}() % 1000000000u;
		uid_ = std::to_string(tvk_.orig_uid);
		base_ = "torvik." + uid_ + ".root";
	}
	void TearDown() override {
		// Children come before their parents because rmdir removes empty directories only. The
		// unlink handles a planted symbolic link, on which rmdir fails. Paths that do not exist
		// are passed over silently, so this can also be called in the middle of a test.
		for (const std::string& p : {rundir() + "/torvik/root", rundir() + "/torvik", rundir(),
			 "/run/user/" + base_, "/tmp/" + base_, "/dev/shm/" + base_}) {
			if (rmdir(p.c_str()) == -1) {
				unlink(p.c_str());
			}
		}
	}
	std::string rundir() const { return "/run/user/" + uid_; }
	// Makes path exist as something a work directory must not be.
	void plantForeign(const std::string& path) {
		ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
		// Giving a directory to another user needs privilege. The id 4242 reappears in the log
		// text expected below.
		ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
	}

	tvk_t tvk_;
	std::string uid_;
	std::string base_;
};

TEST_F(MntWorkDir, SkipsTheUserRuntimeDirWhenMissingAndReuses) {
	LogCapture log;
	// Candidates are tried in the order /run/user/<uid>/torvik/root, then base_ under /run/user,
	// /tmp, $TMPDIR and /dev/shm. The first is passed over here because /run/user/<uid> does not
	// exist.
	auto dir = mnt::findWorkDir(&tvk_, "root");
	ASSERT_TRUE(dir.has_value());
	EXPECT_EQ(*dir, "/run/user/" + base_);
	struct stat st;
	EXPECT_EQ(stat(rundir().c_str(), &st), -1) << "the runtime directory is not ours to make";
	ASSERT_EQ(stat(dir->c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u);

	// The directory made by the first call must pass the checks itself, or a second launch would
	// move on to another place.
	auto again = mnt::findWorkDir(&tvk_, "root");
	ASSERT_TRUE(again.has_value());
	EXPECT_EQ(*again, *dir);
	EXPECT_TRUE(log.has("Created directory '" + *dir + "'")) << log.text();
}

TEST_F(MntWorkDir, PrefersTheUserRuntimeDir) {
	ASSERT_EQ(mkdir(rundir().c_str(), 0700), 0);
	auto dir = mnt::findWorkDir(&tvk_, "root");
	ASSERT_TRUE(dir.has_value());
	EXPECT_EQ(*dir, rundir() + "/torvik/root");
}

TEST_F(MntWorkDir, SkipsCandidatesOthersCouldControl) {
	const std::string planted = "/run/user/" + base_;
	const struct {
		const char* what;
		std::function<void()> plant;
		const char* why;
	} cases[] = {
	    {"owned by another user", [&] { plantForeign(planted); }, "is owned by uid=4242"},
	    {"group-writable",
	        [&] {
		        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
		        // mkdir's mode is cut down by the umask, for example 0775 to 0755 under 022, so
		        // the write bits are set separately.
		        ASSERT_EQ(chmod(planted.c_str(), 0775), 0);
	        },
	        "is writable by others (mode 0775)"},
	    {"world-writable",
	        [&] {
		        ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
		        // The sticky bit does not make a world-writable directory acceptable.
		        ASSERT_EQ(chmod(planted.c_str(), 01777), 0);
	        },
	        "is writable by others (mode 01777)"},
	    {"a link to a directory", [&] { ASSERT_EQ(symlink("/", planted.c_str()), 0); },
	        "is not a directory"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		// All cases plant at the same path, so what the previous one left, including the /tmp
		// directory it fell back to, has to go first.
		TearDown();
		c.plant();
		LogCapture log;
		auto dir = mnt::findWorkDir(&tvk_, "root");
		ASSERT_TRUE(dir.has_value());
		EXPECT_EQ(*dir, "/tmp/" + base_);
		EXPECT_TRUE(log.has("Work directory candidate '" + planted + "' " + c.why)) << log.text();
	}
}

TEST_F(MntWorkDir, TmpdirComesAfterTmpAndBeforeShm) {
	// With both earlier places taken by another owner and TMPDIR unset, /dev/shm is what remains.
	plantForeign("/run/user/" + base_);
	plantForeign("/tmp/" + base_);
	auto dir = mnt::findWorkDir(&tvk_, "root");
	ASSERT_TRUE(dir.has_value());
	EXPECT_EQ(*dir, "/dev/shm/" + base_);
	rmdir(dir->c_str());

	testutil::TempDir tmpdir;
	setenv("TMPDIR", tmpdir.path().c_str(), 1);
	dir = mnt::findWorkDir(&tvk_, "root");
	ASSERT_TRUE(dir.has_value());
	EXPECT_EQ(*dir, tmpdir.path() + "/" + base_);
	// TearDown does not know this path, so it is removed here, before tmpdir is destroyed.
	rmdir(dir->c_str());
	unsetenv("TMPDIR");
}

TEST(MntTryCreateDir, CreatesOrAcceptsReadableDirectories) {
	testutil::TempDir tmp;
	EXPECT_TRUE(mnt::tryCreateDir(tmp.file("new"), true));
	EXPECT_TRUE(mnt::tryCreateDir(tmp.file("new"), true));
	// A missing parent is not created, and errno must still hold the cause when the call returns.
	EXPECT_FALSE(mnt::tryCreateDir(tmp.file("missing/new"), true));
	EXPECT_EQ(errno, ENOENT);
	rmdir(tmp.file("new").c_str());
}

}  // namespace
