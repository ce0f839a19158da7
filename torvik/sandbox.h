// The seccomp filters: compiled once before the run mode, installed in the
// child as its last step, freed at exit.
//
// With seccomp_unotify a second, notifying filter sends the traced calls of
// unotify::kTracedSyscalls to the monitor. Only the first monitored launch of
// a run hands its listener to the monitor; later launches (LISTEN
// connections, RERUN restarts) run without the notifying filter, because
// nobody would answer it.
#ifndef TORVIK_SANDBOX_H
#define TORVIK_SANDBOX_H

#include <string>

#include "torvik.h"

namespace sandbox {

bool preparePolicy(tvk_t* tvk);
// In the child. sock: the child's end of the launch socket pair, -1 in mode
// EXECVE. With the notifying filter it sends the listener over sock and waits
// for the parent's 'D' before the main filter is put in force.
bool applyPolicy(tvk_t* tvk, int sock);
bool installUnotifyFilter(tvk_t* tvk, int sock);
void closePolicy(tvk_t* tvk);

// Whether the next launch hands a listener to the monitor: seccomp_unotify is
// set and no launch of this run has done so yet. Child and parent of one
// launch see the same answer.
bool unotifyPending(const tvk_t* tvk);
// The parent, once it has received the first listener.
void unotifyHandedOver();

// The built-in notification policy: every traced call gets USER_NOTIF, every
// other call is allowed.
std::string unotifyPolicyText();

}  // namespace sandbox

#endif  // TORVIK_SANDBOX_H
