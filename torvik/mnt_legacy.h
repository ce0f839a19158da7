// Building the mount tree with the mount(2) system call.
#ifndef TORVIK_MNT_LEGACY_H
#define TORVIK_MNT_LEGACY_H

#include <optional>
#include <string>
#include <vector>

#include "mnt.h"
#include "torvik.h"

namespace mnt {
namespace legacy {

// The root of the built tree, or none.
std::optional<std::string> buildMountTree(tvk_t* tvk, std::vector<mount_t*>* mounted_pts);
bool remountPt(mount_t& mpt);
int tryMountRW(mount_t* mpt, const char* src, const char* dst);

}  // namespace legacy
}  // namespace mnt

#endif  // TORVIK_MNT_LEGACY_H
