/*
 * Closes the listener descriptor it is handed and reports success, keeping no state.
 */
#include "unotify/unotify.h"

#include <unistd.h>

namespace unotify {

bool start(tvk_t*, int fd) {
	close(fd);
	return true;
}

void stop(tvk_t*) {}

}  // namespace unotify
