// The mount tree built with mount(2). Every point lands below the "root" work
// directory's tmpfs, in configuration order; file contents given inline are
// written to the "tmp" work directory's tmpfs (mounted only when some point has
// such content), bound into place and unlinked, and that tmpfs is detached
// before the tree is handed over. Points meant to
// be read-only are first mounted writable, so that later points can still
// create their targets inside them, and get their final flags from the
// remount pass after the root switch.
#include "mnt_legacy.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "logs.h"
#include "util.h"

namespace mnt {
namespace legacy {

namespace {

#ifndef ST_NOSYMFOLLOW
#define ST_NOSYMFOLLOW 8192
#endif

// Numbers the content files of a process; a jail starts from the launcher's
// value, which nothing in the launcher itself advances.
uint64_t counter = 0;

const std::string kWorkTmpfsOptions = "size=" + std::to_string(16777216);

// Mount flags that a bind remount can set per mount point.
constexpr uint64_t kRemountFlagsMask = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC |
                                       MS_SYNCHRONOUS | MS_MANDLOCK | MS_NOSYMFOLLOW |
                                       MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_LAZYTIME;
static_assert(kRemountFlagsMask == 0x2200d5f);

// statvfs flags of a mount, and the mount flag that keeps each in force.
constexpr struct {
	unsigned long st;
	uint64_t ms;
} kStatvfsFlags[] = {
    {ST_NOSUID, MS_NOSUID},
    {ST_NODEV, MS_NODEV},
    {ST_NOEXEC, MS_NOEXEC},
    {ST_SYNCHRONOUS, MS_SYNCHRONOUS},
    {ST_MANDLOCK, MS_MANDLOCK},
    {ST_NOATIME, MS_NOATIME},
    {ST_NODIRATIME, MS_NODIRATIME},
    {ST_RELATIME, MS_RELATIME},
    {ST_NOSYMFOLLOW, MS_NOSYMFOLLOW},
};

bool prepareMountPoint(mount_t* rec) {
	const torvik::MountPt& mpt = rec->mpt;
	// Each text with the value of its prefix variable, when one is named, in front.
	const struct {
		const std::string& var;
		const std::string& text;
		std::string* out;
	} paths[] = {
	    {mpt.prefix_src_env(), mpt.src(), &rec->src},
	    {mpt.prefix_dst_env(), mpt.dst(), &rec->dst},
	};
	for (const auto& p : paths) {
		const char* val = p.var.empty() ? "" : getenv(p.var.c_str());
		if (val == nullptr) {
			LOG_W("Environment variable not set: %s", util::StrQuote(p.var).c_str());
			return false;
		}
		*p.out = val + p.text;
	}
	if (!mpt.rw()) {
		rec->flags |= MS_RDONLY;
	}
	if (mpt.is_bind()) {
		rec->flags |= MS_BIND | MS_REC | MS_PRIVATE;
	}
	if (mpt.nosuid()) {
		rec->flags |= MS_NOSUID;
	}
	if (mpt.nodev()) {
		rec->flags |= MS_NODEV;
	}
	if (mpt.noexec()) {
		rec->flags |= MS_NOEXEC;
	}
	if (mpt.has_is_dir()) {
		rec->is_dir = mpt.is_dir();
	} else if (!mpt.src_content().empty()) {
		rec->is_dir = false;
	} else if (!rec->src.empty() && (rec->flags & MS_BIND)) {
		struct stat st;
		rec->is_dir = stat(rec->src.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	} else {
		rec->is_dir = true;
	}
	return true;
}

bool mountSymlink(mount_t* rec, const std::string& target) {
	LOG_D("Creating symlink: %s -> %s", rec->src.c_str(), target.c_str());
	if (symlink(rec->src.c_str(), target.c_str()) == 0) {
		return true;
	}
	if (rec->mpt.mandatory()) {
		PLOG_E("symlink('%s' -> '%s')", rec->src.c_str(), target.c_str());
		return false;
	}
	PLOG_W("symlink('%s' -> '%s') failed (non-mandatory)", rec->src.c_str(), target.c_str());
	return true;
}

bool createMountTarget(mount_t* rec, const std::string& target) {
	struct stat st;
	if (rec->is_dir) {
		if (mkdir(target.c_str(), 0711) == 0 || errno == EEXIST) {
			return true;
		}
		int err = errno;
		if (err == EROFS && stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			return true;
		}
		errno = err;
		PLOG_W("mkdir('%s')", target.c_str());
		return false;
	}
	int fd = TEMP_FAILURE_RETRY(open(target.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644));
	if (fd >= 0) {
		close(fd);
		return true;
	}
	int err = errno;
	if (err == EROFS && stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
		return true;
	}
	errno = err;
	PLOG_W("open('%s', O_CREAT)", target.c_str());
	return false;
}

bool mountWithDynamicContent(mount_t* rec, const std::string& target, const std::string& tmp) {
	const std::string& content = rec->mpt.src_content();
	const std::string path = tmp + "/dynamic." + std::to_string(++counter);
	int fd = TEMP_FAILURE_RETRY(
	    open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
	if (fd == -1) {
		PLOG_W("open('%s', O_CREAT)", path.c_str());
		return false;
	}
	bool written = util::writeToFd(fd, content.data(), content.size());
	close(fd);
	bool ok = false;
	if (!written) {
		LOG_W("Failed to write %zu bytes to '%s'", content.size(), path.c_str());
	} else {
		rec->flags |= MS_BIND | MS_REC | MS_PRIVATE;
		if (tryMountRW(rec, path.c_str(), target.c_str()) == -1) {
			PLOG_W("mount('%s' -> '%s')", path.c_str(), target.c_str());
		} else {
			rec->mounted = true;
			ok = true;
		}
	}
	// The bind keeps the content reachable.
	unlink(path.c_str());
	return ok;
}

bool mountSinglePoint(mount_t* rec, const std::string& root, const std::string& tmp) {
	if (logs::getLogLevel() <= logs::DEBUG) {
		LOG_D("Mounting (legacy): %s", describeMountPt(rec->mpt).c_str());
	}
	const std::string target = root + "/" + rec->dst;
	const char* src = rec->src.empty() ? "none" : rec->src.c_str();

	if (!util::createDirRecursively(target.c_str())) {
		LOG_W("Failed to create parent directories for '%s'", target.c_str());
		return false;
	}
	if (rec->mpt.is_symlink()) {
		return mountSymlink(rec, target);
	}
	if (!createMountTarget(rec, target)) {
		return false;
	}
	if (!rec->mpt.src_content().empty()) {
		return mountWithDynamicContent(rec, target, tmp);
	}
	if (tryMountRW(rec, src, target.c_str()) == 0) {
		rec->mounted = true;
		return true;
	}
	if (errno == EACCES) {
		PLOG_W("mount('%s' -> '%s'): try 'chmod o+x' on source path", src, target.c_str());
	} else if (rec->mpt.fstype() == "proc") {
		PLOG_W("mount('%s' -> '%s'): procfs mount may fail if /proc has overmounts (e.g., "
		       "/dev/null on /proc/kcore)",
		    src, target.c_str());
	} else {
		PLOG_W("mount('%s' -> '%s')", src, target.c_str());
	}
	return false;
}

bool mountTmpfs(const std::string& path) {
	if (mount(nullptr, path.c_str(), "tmpfs", 0, kWorkTmpfsOptions.c_str()) == -1) {
		PLOG_E("mount('%s', tmpfs)", path.c_str());
		return false;
	}
	return true;
}

}  // namespace

std::optional<std::string> buildMountTree(tvk_t* tvk, std::vector<mount_t*>* mounted_pts) {
	if (chdir("/") == -1) {
		PLOG_E("chdir('/')");
		return std::nullopt;
	}
	std::optional<std::string> root = findWorkDir(tvk, "root");
	if (!root) {
		return std::nullopt;
	}
	// Nothing mounted here may propagate back to the host.
	if (mount("/", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
		PLOG_E("mount('/', MS_REC|MS_PRIVATE)");
		return std::nullopt;
	}
	if (!mountTmpfs(*root)) {
		return std::nullopt;
	}
	// Only content points use the tmp tmpfs. Without them it is not mounted,
	// which also spares its detach: every unmount waits for an RCU grace period,
	// a large part of a jail's start-up time.
	const bool needs_tmp = std::any_of(tvk->cfg.mount().begin(), tvk->cfg.mount().end(),
	    [](const torvik::MountPt& mpt) { return !mpt.src_content().empty() && !mpt.is_symlink(); });
	std::string tmp;
	if (needs_tmp) {
		std::optional<std::string> dir = findWorkDir(tvk, "tmp");
		if (!dir || !mountTmpfs(*dir)) {
			return std::nullopt;
		}
		tmp = *dir;
	}

	for (const torvik::MountPt& mpt : tvk->cfg.mount()) {
		auto rec = std::make_unique<mount_t>(mount_t{.mpt = mpt, .src = {}, .dst = {}});
		bool ok = prepareMountPoint(rec.get()) && mountSinglePoint(rec.get(), *root, tmp);
		if (!ok && mpt.mandatory()) {
			LOG_E("Failed to mount mandatory point: %s", util::StrQuote(rec->dst).c_str());
			return std::nullopt;
		}
		mounted_pts->push_back(rec.release());
	}

	if (!tvk->root_rw &&
	    mount(root->c_str(), root->c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
	        -1) {
		PLOG_E("mount('%s', MS_REMOUNT|MS_BIND|MS_RDONLY)", root->c_str());
		return std::nullopt;
	}
	if (needs_tmp && umount2(tmp.c_str(), MNT_DETACH) == -1) {
		PLOG_E("umount2('%s', MNT_DETACH)", tmp.c_str());
		return std::nullopt;
	}
	return root;
}

bool remountPt(mount_t& mpt) {
	if (!mpt.mounted || mpt.mpt.is_symlink()) {
		return true;
	}
	struct statvfs vfs;
	if (TEMP_FAILURE_RETRY(statvfs(mpt.dst.c_str(), &vfs)) == -1) {
		PLOG_W("statvfs('%s')", mpt.dst.c_str());
		return false;
	}
	uint64_t new_flags = MS_REMOUNT | MS_BIND | (mpt.flags & kRemountFlagsMask);
	for (const auto& f : kStatvfsFlags) {
		if (vfs.f_flag & f.st) {
			new_flags |= f.ms;
		}
	}
	LOG_D("Remounting '%s' with flags: %s", mpt.dst.c_str(), flagsToStr(new_flags).c_str());
	if (mount(mpt.dst.c_str(), mpt.dst.c_str(), nullptr, new_flags, nullptr) == -1) {
		PLOG_W("mount('%s', flags=%s)", mpt.dst.c_str(), flagsToStr(new_flags).c_str());
		return false;
	}
	return true;
}

int tryMountRW(mount_t* mpt, const char* src, const char* dst) {
	const char* fstype = mpt->mpt.fstype().c_str();
	const char* options = mpt->mpt.options().c_str();
	int ret = mount(src, dst, fstype, mpt->flags & ~(uint64_t)MS_RDONLY, options);
	if (ret == -1 && errno == EPERM && (mpt->flags & MS_RDONLY)) {
		LOG_W("mount('%s' -> '%s'): RW failed, falling back to RO", src, dst);
		ret = mount(src, dst, fstype, mpt->flags, options);
	}
	return ret;
}

}  // namespace legacy
}  // namespace mnt
