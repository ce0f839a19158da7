// The configuration reader on arbitrary bytes. A configuration may name a log
// file, which the reader opens for appending; so before the first input the
// fuzzer makes the whole file tree read-only in a mount namespace of its own,
// and the inputs reach the reader through a memory file.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config.h"
#include "logs.h"

namespace {

int input_fd = -1;
std::string input_path;

void die(const char* what) {
	perror(what);
	abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	if (unshare(CLONE_NEWNS) == -1 && unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1) {
		die("unshare(CLONE_NEWNS)");
	}
	if (mount("", "/", nullptr, MS_PRIVATE | MS_REC, nullptr) == -1) {
		die("mount(/, MS_PRIVATE | MS_REC)");
	}
	struct mount_attr attr = {};
	attr.attr_set = MOUNT_ATTR_RDONLY;
	if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof(attr)) == -1) {
		die("mount_setattr(/, MOUNT_ATTR_RDONLY)");
	}
	input_fd = memfd_create("config", MFD_CLOEXEC);
	if (input_fd == -1) {
		die("memfd_create");
	}
	input_path = "/proc/self/fd/" + std::to_string(input_fd);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (ftruncate(input_fd, 0) == -1 || pwrite(input_fd, data, size, 0) != (ssize_t)size) {
		die("writing the input");
	}
	// An earlier input may have changed both.
	logs::logFile("", STDERR_FILENO);
	logs::setLogLevel(logs::FATAL);

	auto tvk = std::make_unique<tvk_t>();
	tvk->openfds = {0, 1, 2};
	tvk->proc_path = "/proc";
	config::parseFile(tvk.get(), input_path.c_str());
	return 0;
}
