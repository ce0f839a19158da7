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
#include <sys/syscall.h>

#include <cerrno>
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

// `#c` turns the argument into text before macro expansion, giving "CAP_CHOWN", while the plain
// `c` expands to the number. Passing the name through another macro first would lose the text.
#define CAP_ROW(c) {c, #c}
// Order matters: capToStr uses the capability number as an index into this table.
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
// The density check alone would still pass with the last row missing, so the count is checked as
// well. A new capability needs a row at the end and a higher count.
static_assert(std::size(capNames) == 41, "one row per capability 0 to 40");
static_assert(tableIsDense(), "row i holds capability i");

}  // namespace

// Matches the full name, case included. The result is -1 for an unknown name, which callers must
// test before using it as a bit number. The name must not be null.
int nameToVal(const char* name) {
	for (const auto& row : capNames) {
		if (strcmp(name, row.name) == 0) {
			return (int)row.val;
		}
	}
	LOG_W("Unknown capability: '%s'", name);
	return -1;
}

// The sign is tested before the cast to size_t. Numbers outside the table still give a printable
// text, such as "CAP_UNKNOWN(41)".
std::string capToStr(int cap) {
	if (cap >= 0 && (size_t)cap < std::size(capNames)) {
		return capNames[cap].name;
	}
	return "CAP_UNKNOWN(" + std::to_string(cap) + ")";
}

namespace {

// The capability state of the calling thread: two words of 32 capabilities.
struct capState {
	struct __user_cap_header_struct hdr;
	struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

using capMask = __u32 __user_cap_data_struct::*;

// Capability 38 is bit 6 of word 1, since 38 / 32 = 1 and 38 % 32 = 6. `set` picks the permitted,
// effective or inheritable word. cap is not checked and must be from 0 to 63.
bool inSet(const capState& st, capMask set, int cap) {
	return st.data[cap / 32].*set & (1U << (cap % 32));
}

bool isPermitted(const capState& st, int cap) {
	return inSet(st, &__user_cap_data_struct::permitted, cap);
}

// Changes the local copy; the kernel learns of it when setCaps runs.
void setInheritable(capState* st, int cap) {
	st->data[cap / 32].inheritable |= (1U << (cap % 32));
}

bool getCaps(capState* st) {
	*st = {};
	st->hdr.version = _LINUX_CAPABILITY_VERSION_3;
	// Pid 0 means the calling thread.
	st->hdr.pid = 0;
	if (util::syscall(__NR_capget, (uintptr_t)&st->hdr, (uintptr_t)st->data) == -1) {
		PLOG_W("capget() failed");
		return false;
	}
	return true;
}

// capset writes the permitted, effective and inheritable sets together, so st must come from
// getCaps; otherwise the first two would be overwritten with whatever it holds.
bool setCaps(capState* st) {
	if (util::syscall(__NR_capset, (uintptr_t)&st->hdr, (uintptr_t)st->data) == -1) {
		PLOG_W("capset() failed");
		return false;
	}
	return true;
}

// The caller logs a failure, errno intact.
bool raiseAmbient(int cap) {
	// The kernel refuses this unless the capability is both permitted and inheritable, so setCaps
	// has to come first.
	return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, (unsigned long)cap, 0UL, 0UL) != -1;
}

// Every permitted capability becomes inheritable and ambient.
bool initNsKeepCaps(capState* st) {
	std::string txt;
	for (const auto& row : capNames) {
		if (isPermitted(*st, (int)row.val)) {
			setInheritable(st, (int)row.val);
			txt.append(" ").append(row.name);
		}
	}
	LOG_D("Adding the following capabilities to the inheritable set:%s", txt.c_str());
	if (!setCaps(st)) {
		return false;
	}
	txt.clear();
	for (const auto& row : capNames) {
		if (!isPermitted(*st, (int)row.val)) {
			continue;
		}
		// A refused raise is logged and skipped; the other capabilities are still tried and the
		// result stays true.
		if (!raiseAmbient((int)row.val)) {
			PLOG_W("prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, %s)", row.name);
			continue;
		}
		txt.append(" ").append(row.name);
	}
	LOG_D("Added the following capabilities to the ambient set:%s", txt.c_str());
	return true;
}

}  // namespace

bool initNs(tvk_t* tvk) {
	capState st;
	if (!getCaps(&st)) {
		return false;
	}
	// Dropping from the bounding set needs CAP_SETPCAP in the effective set.
	const bool can_setpcap = inSet(st, &__user_cap_data_struct::effective, CAP_SETPCAP);
	// This clears the local copy. Both branches below fill it again and pass it to setCaps.
	for (auto& word : st.data) {
		word.inheritable = 0;
	}
	if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL) == -1) {
		PLOG_W("prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL)");
	}
	// This path returns early and leaves the bounding set as it is.
	if (tvk->cfg.keep_caps()) {
		return initNsKeepCaps(&st);
	}

	std::string txt;
	for (const auto& name : tvk->cfg.cap()) {
		const int cap = nameToVal(name.c_str());
		if (cap == -1) {
			LOG_W("Unknown capability: %s", name.c_str());
			continue;
		}
		// An unknown name is skipped, but a known one that is not permitted ends the setup before
		// setCaps has written anything.
		if (!isPermitted(st, cap)) {
			LOG_W("Capability %s is not permitted in the namespace", capToStr(cap).c_str());
			return false;
		}
		setInheritable(&st, cap);
		txt.append(" ").append(capToStr(cap));
	}
	LOG_D("Adding the following capabilities to the inheritable set:%s", txt.c_str());
	// Must precede the raise loop below, which depends on the new inheritable set.
	if (!setCaps(&st)) {
		return false;
	}
	// Every known capability that did not become inheritable leaves the
	// bounding set.
	if (can_setpcap) {
		txt.clear();
		for (const auto& row : capNames) {
			// st still holds exactly what setCaps wrote, so the listed capabilities are kept.
			if (inSet(st, &__user_cap_data_struct::inheritable, (int)row.val)) {
				continue;
			}
			// A kernel older than this table answers EINVAL for capabilities it does not know.
			// Trying to drop one would fail and make the whole setup return false.
			if (prctl(PR_CAPBSET_READ, (unsigned long)row.val, 0UL, 0UL, 0UL) == -1 &&
			    errno == EINVAL) {
				LOG_D("Skipping unsupported capability: %s", row.name);
				continue;
			}
			txt.append(" ").append(row.name);
			if (prctl(PR_CAPBSET_DROP, (unsigned long)row.val, 0UL, 0UL, 0UL) == -1) {
				PLOG_W("prctl(PR_CAPBSET_DROP, %s)", row.name);
				return false;
			}
		}
		LOG_D("Dropped the following capabilities from the bounding set:%s", txt.c_str());
	}
	txt.clear();
	// The names are converted a second time; unknown ones were already reported in the first pass
	// and are passed over again.
	for (const auto& name : tvk->cfg.cap()) {
		const int cap = nameToVal(name.c_str());
		if (cap == -1) {
			continue;
		}
		if (!raiseAmbient(cap)) {
			PLOG_W("prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, %s)", capToStr(cap).c_str());
			continue;
		}
		txt.append(" ").append(capToStr(cap));
	}
	LOG_D("Added the following capabilities to the ambient set:%s", txt.c_str());
	return true;
}

}  // namespace caps
