// The seccomp filters: compiled once before the run mode, installed in the
// child as its last step, freed at exit.
#ifndef TORVIK_SANDBOX_H
#define TORVIK_SANDBOX_H

#include "torvik.h"

namespace sandbox {

bool preparePolicy(tvk_t* tvk);
// sock: the child's end of the launch socket pair, -1 in mode EXECVE.
bool applyPolicy(tvk_t* tvk, int sock);
bool installUnotifyFilter(tvk_t* tvk, int sock);
void closePolicy(tvk_t* tvk);

}  // namespace sandbox

#endif  // TORVIK_SANDBOX_H
