// User and group id maps of the jail's user namespace.
#ifndef TORVIK_USER_H
#define TORVIK_USER_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "torvik.h"

namespace user {

// Resolves both ids and appends one idmap_t to tvk->gids (is_gid) or tvk->uids.
bool parseId(tvk_t* tvk, const std::string& i_id, const std::string& o_id, size_t cnt,
    bool is_gid, bool is_newidmap);
bool initNsFromParent(tvk_t* tvk, pid_t pid);
bool initNsFromChild(tvk_t* tvk);
bool initNs(tvk_t* tvk);

}  // namespace user

#endif  // TORVIK_USER_H
