// The jail's mount tree and the switch to its new root.
#ifndef TORVIK_MNT_H
#define TORVIK_MNT_H

#include <cstdint>
#include <optional>
#include <string>

#include "torvik.h"

namespace mnt {

// One configured mount point while it is being mounted.
struct mount_t {
	const torvik::MountPt& mpt;
	std::string src;
	std::string dst;
	uint64_t flags = 0;
	bool is_dir = true;
	bool mounted = false;
	int fd = -1;
};

// Builds the jail's file-system view and enters it; ends in cfg.cwd().
bool initNs(tvk_t* tvk);
std::string describeMountPt(const torvik::MountPt& mpt);
std::string flagsToStr(uint64_t flags);
// A usable scratch directory for name ("root" or "tmp"), or none.
std::optional<std::string> findWorkDir(tvk_t* tvk, const char* name);
// mkdir with mode 0755 where missing, then checks the directory is readable.
bool tryCreateDir(const std::string& path, bool log_errors);

}  // namespace mnt

#endif  // TORVIK_MNT_H
