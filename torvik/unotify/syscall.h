// The system calls the monitor observes: the notification filter is built
// from their policy names, and the decoder finds a notified call's row by its
// x86-64 number and decodes its arguments by the row's argument codes.
#ifndef TORVIK_UNOTIFY_SYSCALL_H
#define TORVIK_UNOTIFY_SYSCALL_H

#include <cstddef>
#include <cstdint>

namespace unotify {

// What an argument holds, and so how the decoder shows it. 0 leaves the
// argument alone.
enum ArgType : uint8_t {
	ARG_NONE = 0,
	ARG_PATH = 1,
	ARG_DIRFD = 2,
	ARG_OPEN_FLAGS = 3,
	ARG_MODE = 4,
	ARG_ACCESS_MODE = 5,
	ARG_OWNER = 6,
	ARG_GROUP = 7,
	ARG_ARGV = 8,
	ARG_ENVP = 9,
	ARG_SOCKFD = 10,
	ARG_SOCKADDR = 11,
	ARG_SOCKLEN = 12,
	ARG_MSG_FLAGS = 13,
	ARG_DOMAIN = 14,
	ARG_SOCK_TYPE = 15,
	ARG_PROTOCOL = 16,
	ARG_OPEN_HOW = 17,
};

enum SyscallCategory : uint8_t {
	CATEGORY_FILE = 0,
	CATEGORY_NETWORK = 1,
};

struct TracedSyscall {
	int32_t nr;               // x86-64 number
	const char* policy_name;  // the name in the policy language
	const char* name;         // the name in the report
	uint8_t category;         // SyscallCategory
	uint8_t arg_types[6];     // ArgType of arguments 1 to 6
};

constexpr size_t kTracedSyscallCount = 37;
extern const TracedSyscall kTracedSyscalls[kTracedSyscallCount];

}  // namespace unotify

#endif  // TORVIK_UNOTIFY_SYSCALL_H
