// The UTS namespace: the jail's host name.
#ifndef TORVIK_UTS_H
#define TORVIK_UTS_H

#include "torvik.h"

namespace uts {

bool initNs(tvk_t* tvk);

}  // namespace uts

#endif  // TORVIK_UTS_H
