// Mount trees built by mnt::initNs for real: each case runs in a child that is
// root of its own user, mount and PID namespaces, then reports what it can see
// from inside the new root.
#include <fcntl.h>
#include <sched.h>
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
#include "torvik.h"
#include "util.h"

namespace {

using namespace std::string_literals;

bool writeFile(const char* path, const std::string& text) {
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
	close(fd);
	return ok;
}

// Runs fn as pid 1 of fresh user, mount and PID namespaces, mapped to root.
// Returns what fn returned, or a description of how the child ended.
std::string inNamespaces(const std::function<std::string()>& fn) {
	int pfd[2];
	if (pipe2(pfd, O_CLOEXEC) == -1) {
		return "pipe2 failed";
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(pfd[0]);
		uid_t uid = getuid();
		gid_t gid = getgid();
		if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) == -1 ||
		    !writeFile("/proc/self/setgroups", "deny") ||
		    !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
		    !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
			dprintf(pfd[1], "namespace set-up: %s", strerror(errno));
			_exit(1);
		}
		pid_t init = fork();
		if (init == 0) {
			std::string res = fn();
			util::writeToFd(pfd[1], res.data(), res.size());
			_exit(0);
		}
		int st;
		waitpid(init, &st, 0);
		_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
	}
	close(pfd[1]);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = TEMP_FAILURE_RETRY(read(pfd[0], buf, sizeof(buf)))) > 0) {
		out.append(buf, n);
	}
	close(pfd[0]);
	int st;
	waitpid(pid, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
		out += " [status " + std::to_string(st) + "]";
	}
	return out;
}

// The errno of a write attempt at path, 0 when it worked.
int createErrno(const char* path) {
	int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
	if (fd == -1) {
		return errno;
	}
	close(fd);
	unlink(path);
	return 0;
}

std::string readAll(const char* path) {
	std::string s;
	if (!util::readFromFileToStr(path, &s)) {
		return "<unreadable>";
	}
	return s;
}

class MntTree : public ::testing::Test {
protected:
	void SetUp() override {
		char tmpl[] = "/tmp/mnt_tree.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		host_ = tmpl;
		ASSERT_TRUE(util::writeBufToFile(
		    (host_ + "/file").c_str(), "host bytes", 10, O_WRONLY | O_CREAT | O_TRUNC));
		ASSERT_EQ(mkdir((host_ + "/dir").c_str(), 0755), 0);
		tvk_.orig_uid = getuid();
		tvk_.orig_euid = geteuid();
	}
	void TearDown() override {
		unlink((host_ + "/file").c_str());
		unlink((host_ + "/dir/new").c_str());
		rmdir((host_ + "/dir").c_str());
		rmdir(host_.c_str());
	}

	torvik::MountPt* add(const std::string& src, const std::string& dst) {
		torvik::MountPt* mp = tvk_.cfg.add_mount();
		if (!src.empty()) {
			mp->set_src(src);
		}
		mp->set_dst(dst);
		return mp;
	}
	// The host's root, read-only, as the jail's root: what --chroot / gives.
	void addRoot(bool rw = false) {
		torvik::MountPt* mp = add("/", "/");
		mp->set_is_bind(true);
		mp->set_rw(rw);
		mp->set_is_dir(true);
	}
	torvik::MountPt* addBind(const std::string& src, const std::string& dst, bool rw) {
		torvik::MountPt* mp = add(src, dst);
		mp->set_is_bind(true);
		mp->set_rw(rw);
		return mp;
	}

	std::string host_;
	tvk_t tvk_;
};

TEST_F(MntTree, ReadOnlyRootWithWritableAndReadOnlyBinds) {
	addRoot();
	addBind(host_ + "/dir", "/rwdir", true);
	addBind(host_ + "/dir", "/rodir", false);
	addBind(host_ + "/file", "/etc/rofile", false);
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
		r += " rofile=" + std::to_string(fd == -1 ? errno : 0);
		r += " content=" + readAll("/etc/rofile");
		return r;
	});
	EXPECT_EQ(res, "cwd=/rwdir root=30 rw=0 ro=30 rofile=30 content=host bytes");
}

TEST_F(MntTree, WritableRootWhenAskedFor) {
	addRoot(/*rw=*/true);
	tvk_.root_rw = true;
	std::string path = host_ + "/dir/new";
	std::string res = inNamespaces([&] {
		if (!mnt::initNs(&tvk_)) {
			return std::string("initNs failed");
		}
		int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		if (fd == -1) {
			return std::string("open: ") + strerror(errno);
		}
		close(fd);
		return std::string("ok");
	});
	EXPECT_EQ(res, "ok");
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << "the write went to the host directory";
}

TEST_F(MntTree, TmpfsProcContentAndSymlink) {
	addRoot();
	torvik::MountPt* tmp = add("", "/tmp");
	tmp->set_fstype("tmpfs");
	tmp->set_options("size=65536,mode=0710");
	tmp->set_rw(true);
	tmp->set_is_dir(true);
	torvik::MountPt* proc = add("", "/proc");
	proc->set_fstype("proc");
	proc->set_is_dir(true);
	// Below the jail's /tmp, so that no target is created on the host.
	torvik::MountPt* content = add("", "/tmp/etc/content");
	content->set_src_content("line\0two\n"s);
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
		snprintf(mode, sizeof(mode), "%o", (unsigned)(st.st_mode & 07777));
		r += std::string(" tmp_mode=") + mode;
		r += " tmp_w=" + std::to_string(createErrno("/tmp/x"));
		// Only this namespace's processes: pid 1 is us.
		r += " self=" + readAll("/proc/self/stat").substr(0, 2);
		r += " pid2=" + std::to_string(access("/proc/2", F_OK) == -1 ? errno : 0);
		statvfs("/proc", &vfs);
		r += " proc_ro=" + std::to_string(vfs.f_flag & ST_RDONLY);
		r += " content=" + util::StrQuote(readAll("/tmp/etc/content"));
		r += " content_w=" + std::to_string(createErrno("/tmp/etc/content"));
		char link[64] = {};
		readlink("/tmp/link", link, sizeof(link) - 1);
		r += std::string(" link=") + link + " via=" + util::StrQuote(readAll("/tmp/link"));
		return r;
	});
	EXPECT_EQ(res,
	    "tmp_blocks=65536 tmp_mode=710 tmp_w=0 self=1  pid2=2 proc_ro=1 content='line\0two\n' "
	    "content_w=30 link=/tmp/etc/content via='line\0two\n'"s);
}

}  // namespace
