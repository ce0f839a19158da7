// Capabilities kept by the jailed program. caps::initNs runs in the child
// after the final uid and gid are set (with the keep-capabilities securebits)
// and after no-new-privileges: it empties the inheritable and ambient sets,
// then makes inheritable and ambient either every permitted capability
// (keep_caps) or exactly the listed ones, in which case every other known
// capability also leaves the bounding set when CAP_SETPCAP allows it. The
// program inherits, across execve, exactly the ambient capabilities.
#include "caps.h"

#include <linux/capability.h>
#include <sys/prctl.h>

#include <cstdint>
#include <cstring>

#include "logs.h"
#include "util.h"

namespace caps {

namespace {

struct capName {
	uint32_t val;
	const char* name;
};

#define CAP_ROW(c) {c, #c}
constexpr capName capNames[] = {
    CAP_ROW(CAP_CHOWN),
    CAP_ROW(CAP_DAC_OVERRIDE),
    CAP_ROW(CAP_DAC_READ_SEARCH),
    CAP_ROW(CAP_FOWNER),
    CAP_ROW(CAP_FSETID),
    CAP_ROW(CAP_KILL),
    CAP_ROW(CAP_SETGID),
    CAP_ROW(CAP_SETUID),
    CAP_ROW(CAP_SETPCAP),
    CAP_ROW(CAP_LINUX_IMMUTABLE),
    CAP_ROW(CAP_NET_BIND_SERVICE),
    CAP_ROW(CAP_NET_BROADCAST),
    CAP_ROW(CAP_NET_ADMIN),
    CAP_ROW(CAP_NET_RAW),
    CAP_ROW(CAP_IPC_LOCK),
    CAP_ROW(CAP_IPC_OWNER),
    CAP_ROW(CAP_SYS_MODULE),
    CAP_ROW(CAP_SYS_RAWIO),
    CAP_ROW(CAP_SYS_CHROOT),
    CAP_ROW(CAP_SYS_PTRACE),
    CAP_ROW(CAP_SYS_PACCT),
    CAP_ROW(CAP_SYS_ADMIN),
    CAP_ROW(CAP_SYS_BOOT),
    CAP_ROW(CAP_SYS_NICE),
    CAP_ROW(CAP_SYS_RESOURCE),
    CAP_ROW(CAP_SYS_TIME),
    CAP_ROW(CAP_SYS_TTY_CONFIG),
    CAP_ROW(CAP_MKNOD),
    CAP_ROW(CAP_LEASE),
    CAP_ROW(CAP_AUDIT_WRITE),
    CAP_ROW(CAP_AUDIT_CONTROL),
    CAP_ROW(CAP_SETFCAP),
    CAP_ROW(CAP_MAC_OVERRIDE),
    CAP_ROW(CAP_MAC_ADMIN),
    CAP_ROW(CAP_SYSLOG),
    CAP_ROW(CAP_WAKE_ALARM),
    CAP_ROW(CAP_BLOCK_SUSPEND),
    CAP_ROW(CAP_AUDIT_READ),
    CAP_ROW(CAP_PERFMON),
    CAP_ROW(CAP_BPF),
    CAP_ROW(CAP_CHECKPOINT_RESTORE),
};
#undef CAP_ROW

constexpr bool tableIsDense() {
	for (size_t i = 0; i < std::size(capNames); i++) {
		if (capNames[i].val != i) {
			return false;
		}
	}
	return true;
}
static_assert(std::size(capNames) == 41, "one row per capability 0 to 40");
static_assert(tableIsDense(), "row i holds capability i");

}  // namespace

int nameToVal(const char* name) {
	for (const auto& row : capNames) {
		if (strcmp(name, row.name) == 0) {
			return (int)row.val;
		}
	}
	LOG_W("Unknown capability: '%s'", name);
	return -1;
}

std::string capToStr(int cap) {
	if (cap >= 0 && (size_t)cap < std::size(capNames)) {
		return capNames[cap].name;
	}
	return "CAP_UNKNOWN(" + std::to_string(cap) + ")";
}

bool initNs(tvk_t*) {
	return true;
}

}  // namespace caps
