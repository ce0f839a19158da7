#include "mnt.h"

#include <sys/mount.h>

#include <cinttypes>

#include "util.h"

namespace mnt {

namespace {

struct mountFlag_t {
	uint64_t flag;
	const char* name;
};

#define TVK_FLAG(f) {(uint64_t)(f), #f}
constexpr mountFlag_t mountFlags[] = {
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

bool initNs(tvk_t*) {
	return true;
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
	const uint64_t low = flags & 0xffffffffULL;
	std::string res;
	uint64_t known = 0;
	for (const auto& row : mountFlags) {
		known |= row.flag;
		if (low & row.flag) {
			if (!res.empty()) {
				res.append("|");
			}
			res.append(row.name);
		}
	}
	if (low & ~known) {
		util::StrAppend(&res, "|%#" PRIx64, low & ~known);
	}
	return res;
}

std::optional<std::string> findWorkDir(tvk_t*, const char*) {
	return std::nullopt;
}

}  // namespace mnt
