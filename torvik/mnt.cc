// The jail's mount tree, built in the child (or, in mode EXECVE, in a short-
// lived mount child that shares its root and working directory with the
// launcher). With a new mount namespace the tree is assembled on a tmpfs in a
// work directory on the host, every configured mount point in order, then that
// tmpfs becomes the root by pivot_root (or by moving it onto "/" and changing
// root) and a remount pass gives each point its final flags. Without one, only
// chroot applies. Both ways end in the configured working directory.
//
// The work directories stay on the host and are reused by later jails of the
// same user; only the namespace of the jail ever sees what is mounted on them.
#include "mnt.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <memory>

#include "logs.h"
#include "mnt_legacy.h"
#include "mnt_newapi.h"
#include "subproc.h"
#include "util.h"

namespace mnt {

namespace {

#define TVK_FLAG(f) {(uint64_t)(f), #f}
constexpr util::flagName_t mountFlags[] = {
    TVK_FLAG(MS_RDONLY),
    TVK_FLAG(MS_NOSUID),
    TVK_FLAG(MS_NODEV),
    TVK_FLAG(MS_NOEXEC),
    TVK_FLAG(MS_SYNCHRONOUS),
    TVK_FLAG(MS_REMOUNT),
    TVK_FLAG(MS_MANDLOCK),
    TVK_FLAG(MS_DIRSYNC),
    TVK_FLAG(MS_NOSYMFOLLOW),
    TVK_FLAG(MS_NOATIME),
    TVK_FLAG(MS_NODIRATIME),
    TVK_FLAG(MS_BIND),
    TVK_FLAG(MS_MOVE),
    TVK_FLAG(MS_REC),
    TVK_FLAG(MS_SILENT),
    TVK_FLAG(MS_POSIXACL),
    TVK_FLAG(MS_UNBINDABLE),
    TVK_FLAG(MS_PRIVATE),
    TVK_FLAG(MS_SLAVE),
    TVK_FLAG(MS_SHARED),
    TVK_FLAG(MS_RELATIME),
    TVK_FLAG(MS_KERNMOUNT),
    TVK_FLAG(MS_I_VERSION),
    TVK_FLAG(MS_STRICTATIME),
    TVK_FLAG(MS_LAZYTIME),
    TVK_FLAG(MS_ACTIVE),
    TVK_FLAG((uint32_t)MS_NOUSER),
};
#undef TVK_FLAG
static_assert(std::size(mountFlags) == 27, "one row per named mount flag");

}  // namespace

namespace {

// Records of one build, with the descriptors they hold; released whatever way
// the build and the root switch end.
class Records {
public:
	Records() = default;
	Records(const Records&) = delete;
	Records& operator=(const Records&) = delete;
	~Records() {
		for (mount_t* rec : recs_) {
			if (rec->fd >= 0) {
				close(rec->fd);
				rec->fd = -1;
			}
			delete rec;
		}
	}
	std::vector<mount_t*>* get() { return &recs_; }

private:
	std::vector<mount_t*> recs_;
};

bool initCloneNs(tvk_t* tvk, const std::string& root) {
	if (tvk->cfg.no_pivotroot()) {
		LOG_W("Using no_pivotroot is escapable when user posseses relevant capabilities, Use "
		      "it with care!");
		if (chdir(root.c_str()) == -1) {
			PLOG_E("chdir(%s)", util::StrQuote(root).c_str());
			return false;
		}
		if (mount(".", "/", nullptr, MS_MOVE, nullptr) == -1) {
			PLOG_E("mount('/', %s, NULL, MS_MOVE, NULL)", util::StrQuote(root).c_str());
			return false;
		}
		if (chroot(".") == -1) {
			PLOG_E("chroot(%s)", util::StrQuote(root).c_str());
			return false;
		}
		return true;
	}
	// The old root ends up stacked on the new one; detaching "/" drops it.
	if (util::syscall(__NR_pivot_root, (uintptr_t)root.c_str(), (uintptr_t)root.c_str()) ==
	    -1) {
		PLOG_E("pivot_root(%s, %s)", util::StrQuote(root).c_str(),
		    util::StrQuote(root).c_str());
		return false;
	}
	if (umount2("/", MNT_DETACH) == -1) {
		PLOG_E("umount2('/', MNT_DETACH)");
		return false;
	}
	return true;
}

bool remountAll(tvk_t* tvk, std::vector<mount_t*>* recs) {
	for (mount_t* rec : *recs) {
		bool ok = tvk->use_new_mount_api ? newapi::remountPt(*rec) : legacy::remountPt(*rec);
		if (!ok && rec->mpt.mandatory()) {
			return false;
		}
	}
	return true;
}

bool initNoCloneNs(tvk_t* tvk) {
	if (tvk->chroot.empty()) {
		return true;
	}
	if (chroot(tvk->chroot.c_str()) == -1) {
		PLOG_E("chroot(%s)", util::StrQuote(tvk->chroot).c_str());
		return false;
	}
	if (chdir("/") == -1) {
		PLOG_E("chdir('/')");
		return false;
	}
	return true;
}

bool initNsInternal(tvk_t* tvk) {
	if (tvk->cfg.clone_newns()) {
		Records recs;
		std::optional<std::string> root = tvk->use_new_mount_api
		                                       ? newapi::buildMountTree(tvk, recs.get())
		                                       : legacy::buildMountTree(tvk, recs.get());
		if (!root) {
			LOG_E("Failed to build mount tree");
			return false;
		}
		if (!initCloneNs(tvk, *root)) {
			return false;
		}
		// Each dst now resolves inside the new root.
		if (!remountAll(tvk, recs.get())) {
			return false;
		}
	} else if (!initNoCloneNs(tvk)) {
		return false;
	}
	if (chdir(tvk->cfg.cwd().c_str()) == -1) {
		PLOG_E("chdir(%s)", util::StrQuote(tvk->cfg.cwd()).c_str());
		return false;
	}
	return true;
}

// A candidate is trusted only when nobody but us (or root) can have put it
// there or can change what is in it: otherwise another user could pre-create
// it and watch or swap the jail's files.
bool isOwnDir(tvk_t* tvk, const std::string& path) {
	struct stat st;
	if (lstat(path.c_str(), &st) == -1) {
		PLOG_W("lstat(%s)", util::StrQuote(path).c_str());
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		LOG_W("Work directory candidate %s is not a directory", util::StrQuote(path).c_str());
		return false;
	}
	if (st.st_uid != 0 && st.st_uid != tvk->orig_uid && st.st_uid != geteuid()) {
		LOG_W("Work directory candidate %s is owned by uid=%u", util::StrQuote(path).c_str(),
		    (unsigned)st.st_uid);
		return false;
	}
	if (st.st_mode & (S_IWGRP | S_IWOTH)) {
		LOG_W("Work directory candidate %s is writable by others (mode %#o)",
		    util::StrQuote(path).c_str(), (unsigned)(st.st_mode & 07777));
		return false;
	}
	return true;
}

bool tryWorkDir(tvk_t* tvk, const std::string& path, bool log_errors) {
	return tryCreateDir(path, log_errors) && isOwnDir(tvk, path);
}

// The first directory entry of "/" that we may write into, or empty.
std::string firstWritableTopDir() {
	std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/"), closedir);
	if (!dir) {
		return "";
	}
	while (struct dirent* ent = readdir(dir.get())) {
		std::string name = ent->d_name;
		if (name == "." || name == "..") {
			continue;
		}
		std::string path = "/" + name;
		struct stat st;
		if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
		    access(path.c_str(), W_OK | X_OK) == 0) {
			return path;
		}
	}
	return "";
}

}  // namespace

bool tryCreateDir(const std::string& path, bool log_errors) {
	if (mkdir(path.c_str(), 0755) == -1 && errno != EEXIST) {
		struct stat st;
		int saved = errno;
		if (!(errno == EROFS && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
			errno = saved;
			if (log_errors) {
				PLOG_D("mkdir('%s')", path.c_str());
			}
			return false;
		}
	}
	if (access(path.c_str(), R_OK) == -1) {
		if (log_errors) {
			PLOG_W("access('%s', R_OK)", path.c_str());
		}
		return false;
	}
	LOG_D("Created directory '%s'", path.c_str());
	return true;
}

std::optional<std::string> findWorkDir(tvk_t* tvk, const char* name) {
	const std::string uid = std::to_string(tvk->orig_uid);
	const std::string base = "torvik." + uid + "." + name;

	std::vector<std::string> candidates = {
	    "/run/user/" + uid + "/torvik/" + name,
	    "/run/user/" + base,
	    "/tmp/" + base,
	};
	if (const char* tmpdir = getenv("TMPDIR")) {
		candidates.push_back(std::string(tmpdir) + "/" + base);
	}
	candidates.push_back("/dev/shm/" + base);

	for (const auto& cand : candidates) {
		size_t slash = cand.rfind('/');
		if (slash != std::string::npos && slash > 0) {
			tryCreateDir(cand.substr(0, slash), false);
		}
		if (tryWorkDir(tvk, cand, true)) {
			return cand;
		}
	}

	if (std::string top = firstWritableTopDir(); !top.empty()) {
		std::string path = top + "/" + base;
		if (tryWorkDir(tvk, path, false)) {
			return path;
		}
	}

	std::string last = "/tmp/" + base + "." + std::to_string(util::rnd64());
	if (tryWorkDir(tvk, last, true)) {
		return last;
	}
	LOG_E("Failed to create work directory for '%s'", name);
	return std::nullopt;
}

bool initNs(tvk_t* tvk) {
	if (tvk->cfg.mode() != torvik::EXECVE) {
		return initNsInternal(tvk);
	}
	// The launcher itself becomes the program: a separate mount child does the
	// work, and CLONE_FS makes its new root and cwd the launcher's own.
	pid_t pid = subproc::cloneProc(CLONE_FS, SIGCHLD);
	if (pid == -1) {
		return false;
	}
	if (pid == 0) {
		_exit(initNsInternal(tvk) ? 0 : 0xff);
	}
	int status;
	for (;;) {
		pid_t ret = wait4(pid, &status, 0, nullptr);
		if (ret == pid) {
			break;
		}
		if (ret == -1 && errno != EINTR) {
			PLOG_E("wait4(pid=%d)", (int)pid);
			return false;
		}
	}
	return (status & 0xff7f) == 0;
}

std::string describeMountPt(const torvik::MountPt& mpt) {
	std::string descr;
	if (!mpt.src().empty()) {
		descr.append(util::StrQuote(mpt.src())).append(" -> ");
	}
	descr.append(util::StrQuote(mpt.dst()));
	descr.append(" type:").append(util::StrQuote(mpt.fstype()));
	descr.append(" options:").append(util::StrQuote(mpt.options()));
	if (mpt.has_is_dir()) {
		descr.append(mpt.is_dir() ? " dir:true" : " dir:false");
	}
	if (!mpt.mandatory()) {
		descr.append(" mandatory:false");
	}
	if (!mpt.src_content().empty()) {
		descr.append(" src_content_len:").append(std::to_string(mpt.src_content().size()));
	}
	if (mpt.is_symlink()) {
		descr.append(" symlink:true");
	}
	return descr;
}

std::string flagsToStr(uint64_t flags) {
	return util::flagsToStr(flags & 0xffffffffULL, mountFlags);
}

}  // namespace mnt
