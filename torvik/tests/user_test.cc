// Id text resolution of user::parseId.
#include <unistd.h>

#include <gtest/gtest.h>

#include "user.h"

namespace {

// One call of parseId. The want fields are compared only when ok is true, so the failing rows just
// hold zeros.
struct IdCase {
	const char* inside;
	const char* outside;
	bool is_gid;
	bool ok;
	uint32_t want_inside;
	uint32_t want_outside;
};

TEST(UserParseId, ResolvesNamesNumbersAndOwnId) {
	// Prefixes choose the base: "0x10" is 16 and "010" is octal 8. Empty text means the caller's
	// own uid or gid, depending on is_gid. 4294967294 is the highest id accepted, one below the
	// 32-bit -1. The name rows need a system where nobody and nogroup have id 65534.
	const IdCase cases[] = {
	    {"0x10", "010", false, true, 16, 8},
	    {"1000", "", false, true, 1000, (uint32_t)getuid()},
	    {"", "", true, true, (uint32_t)getgid(), (uint32_t)getgid()},
	    {"root", "nobody", false, true, 0, 65534},
	    {"root", "nogroup", true, true, 0, 65534},
	    {"0", "4294967294", true, true, 0, 4294967294u},
	    // Letters other than x are neither a number nor an existing name.
	    {"0x3e8", "0", false, false, 0, 0},
	    {"0", "abc", true, false, 0, 0},
	    // A group name is not a user name.
	    {"nogroup", "0", false, false, 0, 0},
	    // -1 as a 32-bit id, values wider than 32 bits and half-numbers.
	    {"4294967295", "0", false, false, 0, 0},
	    {"0", "0xffffffff", true, false, 0, 0},
	    {"4294967296", "0", false, false, 0, 0},
	    {"0", "1x2", false, false, 0, 0},
	    {"x", "0", true, false, 0, 0},
	    {"-1", "0", false, false, 0, 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.inside) + " / " + c.outside);
		// A new object for each row, so the lists hold only what this call added.
		tvk_t tvk;
		EXPECT_EQ(user::parseId(&tvk, c.inside, c.outside, 5, c.is_gid, true), c.ok);
		const auto& got = c.is_gid ? tvk.gids : tvk.uids;
		// is_gid selects the list that receives the entry; the other one must stay empty on
		// success and on failure.
		const auto& other = c.is_gid ? tvk.uids : tvk.gids;
		EXPECT_TRUE(other.empty());
		if (!c.ok) {
			EXPECT_TRUE(got.empty());
			continue;
		}
		// Fatal on purpose, as the lines below index got[0].
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].inside_id, c.want_inside);
		EXPECT_EQ(got[0].outside_id, c.want_outside);
		EXPECT_EQ(got[0].count, 5u);
		EXPECT_TRUE(got[0].use_newidmap);
	}
}

TEST(UserParseId, ZeroCountBecomesOneAndEntriesKeepOrder) {
	tvk_t tvk;
	ASSERT_TRUE(user::parseId(&tvk, "0", "100", 0, false, false));
	// This call reuses tvk, so its entry must land behind the first one. The last argument differs
	// between the calls to show that use_newidmap is kept for each entry.
	ASSERT_TRUE(user::parseId(&tvk, "1", "200", 65536, false, true));
	ASSERT_EQ(tvk.uids.size(), 2u);
	EXPECT_EQ(tvk.uids[0].inside_id, 0u);
	EXPECT_EQ(tvk.uids[0].outside_id, 100u);
	EXPECT_EQ(tvk.uids[0].count, 1u);
	EXPECT_FALSE(tvk.uids[0].use_newidmap);
	EXPECT_EQ(tvk.uids[1].outside_id, 200u);
	EXPECT_EQ(tvk.uids[1].count, 65536u);
	EXPECT_TRUE(tvk.uids[1].use_newidmap);
}

}  // namespace
