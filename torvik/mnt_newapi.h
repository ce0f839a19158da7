// Building the mount tree with the file-system-context interface.
#ifndef TORVIK_MNT_NEWAPI_H
#define TORVIK_MNT_NEWAPI_H

#include <optional>
#include <string>
#include <vector>

#include "mnt.h"
#include "torvik.h"

namespace mnt {
namespace newapi {

bool isAvailable();
std::optional<std::string> buildMountTree(tvk_t* tvk, std::vector<mount_t*>* mounted_pts);
bool remountPt(mount_t& mpt);

}  // namespace newapi
}  // namespace mnt

#endif  // TORVIK_MNT_NEWAPI_H
