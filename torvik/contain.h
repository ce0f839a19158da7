// Containment steps that the child runs on itself, in a fixed order, before
// the program is executed.
#ifndef TORVIK_CONTAIN_H
#define TORVIK_CONTAIN_H

#include "torvik.h"

namespace contain {

bool setupFD(tvk_t* tvk, int fd_in, int fd_out, int fd_err);
bool containProc(tvk_t* tvk);
bool containDropPrivs(tvk_t* tvk);
bool containTSC(bool disable_tsc);
bool containSetLimits(tvk_t* tvk);
bool containPrepareEnv(tvk_t* tvk);
bool containMakeFdsCOE(tvk_t* tvk);
bool containMakeFdCOE(int fd, bool pass);

}  // namespace contain

#endif  // TORVIK_CONTAIN_H
