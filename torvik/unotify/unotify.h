// The system-call monitor: a thread that answers the seccomp user
// notifications of the first monitored jailed process and records what the
// program opened and connected to.
#ifndef TORVIK_UNOTIFY_UNOTIFY_H
#define TORVIK_UNOTIFY_UNOTIFY_H

#include "torvik.h"

namespace unotify {

// Starts the monitor on a listener descriptor, which it then owns.
bool start(tvk_t* tvk, int fd);
// Joins the monitor thread and prints the report.
void stop(tvk_t* tvk);

}  // namespace unotify

#endif  // TORVIK_UNOTIFY_UNOTIFY_H
