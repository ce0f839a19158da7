// The capability name table and its conversions.
#include <linux/capability.h>

#include <gtest/gtest.h>

#include "caps.h"

namespace {

// Capability 40 is the highest number the table knows, so the loop covers its full range. An
// unnamed number also starts with "CAP_", as in "CAP_UNKNOWN(41)", hence the separate search for
// "UNKNOWN".
TEST(CapsNames, RoundTripEveryKnownCapability) {
	for (int cap = 0; cap <= 40; cap++) {
		const std::string name = caps::capToStr(cap);
		SCOPED_TRACE(name);
		EXPECT_EQ(name.rfind("CAP_", 0), 0u);
		EXPECT_EQ(name.find("UNKNOWN"), std::string::npos);
		EXPECT_EQ(caps::nameToVal(name.c_str()), cap);
	}
}

// Compares with the kernel header's constants, because two swapped rows in the table would still
// pass the round trip.
TEST(CapsNames, MatchKernelNumbers) {
	const std::pair<const char*, int> rows[] = {
	    {"CAP_CHOWN", CAP_CHOWN},
	    {"CAP_SETPCAP", CAP_SETPCAP},
	    {"CAP_NET_RAW", CAP_NET_RAW},
	    {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
	    {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE},
	    {"CAP_AUDIT_READ", CAP_AUDIT_READ},
	    {"CAP_PERFMON", CAP_PERFMON},
	    {"CAP_BPF", CAP_BPF},
	    {"CAP_CHECKPOINT_RESTORE", CAP_CHECKPOINT_RESTORE},
	};
	for (const auto& [name, val] : rows) {
		EXPECT_EQ(caps::nameToVal(name), val) << name;
		EXPECT_EQ(caps::capToStr(val), name);
	}
}

// Matching is exact: case, prefix and a trailing blank all count. The numbers lie on both sides of
// 0 to 40.
TEST(CapsNames, UnknownNamesAndNumbers) {
	for (const char* name : {"cap_net_raw", "NET_RAW", "CAP_FOO", "", "CAP_NET_RAW "}) {
		EXPECT_EQ(caps::nameToVal(name), -1) << "'" << name << "'";
	}
	EXPECT_EQ(caps::capToStr(41), "CAP_UNKNOWN(41)");
	EXPECT_EQ(caps::capToStr(-1), "CAP_UNKNOWN(-1)");
	EXPECT_EQ(caps::capToStr(1000), "CAP_UNKNOWN(1000)");
}

}  // namespace
