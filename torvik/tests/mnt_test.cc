#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "logs.h"
#include "mnt.h"
#include "mnt_newapi.h"

namespace {

// Captures the log lines written while it lives.
class LogCapture {
public:
	LogCapture() {
		char tmpl[] = "/tmp/mnt_test.log.XXXXXX";
		fd_ = mkstemp(tmpl);
		path_ = tmpl;
		saved_ = logs::getLogLevel();
		logs::setLogLevel(logs::DEBUG);
		logs::logFile("", fd_);
	}
	~LogCapture() {
		logs::logFile("", STDERR_FILENO);
		logs::setLogLevel(saved_);
		close(fd_);
		unlink(path_.c_str());
	}
	std::string text() const {
		std::string s;
		char buf[4096];
		ssize_t n;
		off_t off = 0;
		while ((n = pread(fd_, buf, sizeof(buf), off)) > 0) {
			s.append(buf, n);
			off += n;
		}
		return s;
	}

private:
	int fd_;
	std::string path_;
	logs::llevel_t saved_;
};

TEST(MntFlagsToStr, NamesSetFlagsInTableOrder) {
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
	bind.set_is_bind(true);
	bind.set_options("mode=0755");
	bind.set_is_dir(false);
	bind.set_mandatory(false);
	EXPECT_EQ(mnt::describeMountPt(bind),
	    "'/usr/lib' -> '/lib' type:'' options:'mode=0755' dir:false mandatory:false");

	torvik::MountPt content;
	content.set_dst("/etc/passwd");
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

TEST(MntDescribeMountPt, QuotesSpecialCharacters) {
	torvik::MountPt mp;
	mp.set_src("/a'b");
	mp.set_dst("/c d");
	mp.set_options("a\\b");
	EXPECT_EQ(mnt::describeMountPt(mp), R"('/a\'b' -> '/c d' type:'' options:'a\\b')");
}

TEST(MntNewApi, IsUnavailableAndSaysWhy) {
	LogCapture log;
	EXPECT_FALSE(mnt::newapi::isAvailable());
	EXPECT_NE(log.text().find("New mount API unavailable: missing compile-time support"),
	    std::string::npos)
	    << log.text();
}

}  // namespace
