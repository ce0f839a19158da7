/*
 * Drives the logger through its macros and compares, mostly by regular expression, what reaches
 * the destination. The logger's destination and level are process-wide, so the fixture points it
 * at a file in a fresh temporary directory before each test and back to stderr afterwards. Tests
 * then log, read that file back and check layout, filtering, switching of destinations and colour.
 * Two helpers look outside the file: one finds the logger's descriptor through /proc, the other
 * reads its output from a pseudo-terminal.
 */
#include "logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util.h"

namespace {

// Matches the bracketed timestamp, whose zone is a sign and four digits without a colon.
const std::string kTime = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4}\])";

std::vector<std::string> lines(const std::string& text) {
	return util::strSplit(text, '\n');
}

class LogsTest : public ::testing::Test {
       protected:
	void SetUp() override {
		// Removes a value inherited from the environment or left set by logToTerminal(true) in an
		// earlier test.
		unsetenv("NO_COLOR");
		logs::logFile(log_path_, STDERR_FILENO);
		logs::setLogLevel(logs::DEBUG);
	}
	// Runs before the members are destroyed, so the logger has left the file by the time dir_ goes
	// away.
	void TearDown() override { logs::logFile("", STDERR_FILENO); }

	std::string logged() const { return testutil::readFile(log_path_); }

	// Must stay declared before log_path_, whose initializer calls it.
	testutil::TempDir dir_;
	const std::string log_path_ = dir_.file("log");
};

TEST_F(LogsTest, LineLayoutPerLevel) {
	const std::string pid = std::to_string(getpid());
	LOG_D("debug %d", 1);
	LOG_I("info %s", "two");
	LOG_W("warning");
	// Set right before PLOG_E, which appends the text for the current errno to its message.
	errno = ENOENT;
	PLOG_E("open(%s)", "'/x'");
	LOG_HELP("usage text");
	LOG_HELP_BOLD("usage bold");

	auto got = lines(logged());
	ASSERT_EQ(got.size(), 6u);
	// Inside TEST_F the function name is TestBody; the line number is left open so that edits
	// above do not break the test.
	const std::string fn = R"( TestBody\(\):\d+ )";
	EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\[D\])" + kTime + R"(\[)" + pid + R"(\])" + fn + "debug 1")))
	    << got[0];
	// Info lines carry neither pid nor function name, unlike the debug, warning and error lines
	// around them.
	EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(\[I\])" + kTime + " info two"))) << got[1];
	EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(\[W\])" + kTime + R"(\[)" + pid + R"(\])" + fn + "warning")))
	    << got[2];
	EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(\[E\])" + kTime + R"(\[)" + pid + R"(\])" + fn +
	                                                R"(open\('/x'\): No such file or directory)")))
	    << got[3];
	// Help lines have no level or time, just a leading space. The bold kind reads the same here
	// because a file gets no colour codes.
	EXPECT_EQ(got[4], " usage text");
	EXPECT_EQ(got[5], " usage bold");
}

TEST_F(LogsTest, OtherThreadShowsPidAndTid) {
	pid_t tid = 0;
	// join() comes before tid is read, so a plain local is enough. The message is logged inside a
	// lambda, which is why the function name expected below is operator().
	std::thread([&tid] {
		tid = (pid_t)syscall(__NR_gettid);
		LOG_W("from a thread");
	}).join();
	LOG_W("from main");

	auto got = lines(logged());
	ASSERT_EQ(got.size(), 2u);
	const std::string pid = std::to_string(getpid());
	EXPECT_NE(got[0].find("[" + pid + "/" + std::to_string(tid) + "] operator()():"), std::string::npos)
	    << got[0];
	EXPECT_NE(got[1].find("[" + pid + "] TestBody():"), std::string::npos) << got[1];
}

TEST_F(LogsTest, LevelFiltering) {
	logs::setLogLevel(logs::WARNING);
	LOG_D("dropped");
	LOG_I("dropped");
	LOG_W("kept warning");
	// At FATAL even an error is dropped, so the warning logged before this stays the single line.
	logs::setLogLevel(logs::FATAL);
	LOG_E("dropped");

	auto got = lines(logged());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_NE(got[0].find("kept warning"), std::string::npos);
}

TEST_F(LogsTest, FatalEndsWithStatus255EvenWhenReallyQuiet) {
	logs::setLogLevel(logs::FATAL);
	// The statement runs in a child process that writes to the same log file. The line therefore
	// holds the child's pid, and the pattern below accepts any digits instead of getpid().
	EXPECT_EXIT(LOG_F("the end"), ::testing::ExitedWithCode(255), "");
	auto got = lines(logged());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\[F\])" + kTime + R"(\[\d+\] TestBody\(\):\d+ the end)")))
	    << got[0];
}

TEST_F(LogsTest, LogStopLine) {
	// Logs at info level and returns; the test process itself goes on.
	logs::logStop(15);
	auto got = lines(logged());
	ASSERT_EQ(got.size(), 1u);
	EXPECT_TRUE(std::regex_match(
	    got[0], std::regex(R"(\[I\])" + kTime + R"( Server stops due to fatal signal \(15\) caught. Exiting)")))
	    << got[0];
}

// The descriptor the logger writes to now: the one open on path.
int logFdOf(const std::string& path) {
	// Starts at 3 to pass over the standard streams. Numbers that are not open make readlink fail
	// and are skipped; -1 means that no descriptor below 1024 refers to path.
	for (int fd = 3; fd < 1024; fd++) {
		char link[4096];
		ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link));
		// readlink does not end its result with a NUL, so the length has to be passed on.
		if (len > 0 && std::string(link, len) == path) {
			return fd;
		}
	}
	return -1;
}

TEST_F(LogsTest, SwitchingToTheCurrentDestinationKeepsLogging) {
	int cur = logFdOf(log_path_);
	ASSERT_GT(cur, 2);
	// Hands the logger its own descriptor. Closing the old destination before taking over the new
	// one would lose the next message.
	logs::logFile("", cur);
	LOG_I("still here");
	EXPECT_NE(logged().find("still here"), std::string::npos);
}

TEST_F(LogsTest, SwitchingClosesTheOldDestination) {
	int old = logFdOf(log_path_);
	ASSERT_GT(old, 2);
	const std::string other = dir_.file("other");
	logs::logFile(other, STDERR_FILENO);
	errno = 0;
	// EBADF shows that the number is no longer open, not merely unused by the logger.
	EXPECT_EQ(fcntl(old, F_GETFD), -1);
	EXPECT_EQ(errno, EBADF);
	LOG_I("to the other file");
	EXPECT_EQ(logged(), "");
	EXPECT_NE(testutil::readFile(other).find("to the other file"), std::string::npos);
}

TEST_F(LogsTest, UnopenableFileFallsBackToTheDescriptor) {
	const std::string fallback = dir_.file("fallback");
	int fd = open(fallback.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	logs::logFile(dir_.file("missing/log"), fd);
	// The message below must still arrive, so the logger cannot depend on the caller's descriptor
	// staying open.
	close(fd);
	LOG_I("after the switch");

	// The complaint about the failed open goes to the destination in use before the switch, and
	// later messages go to the fallback.
	auto old = lines(logged());
	ASSERT_EQ(old.size(), 1u);
	EXPECT_NE(old[0].find("Couldn't open('" + dir_.file("missing/log") + "'): No such file or directory"),
	    std::string::npos)
	    << old[0];
	EXPECT_NE(testutil::readFile(fallback).find("after the switch"), std::string::npos);
}

// Reads what the logger wrote to a terminal.
std::string logToTerminal(bool no_color) {
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) {
		ADD_FAILURE() << "openpty: " << strerror(errno);
		return "";
	}
	if (no_color) {
		setenv("NO_COLOR", "", 1);
	}
	logs::logFile("", slave);
	LOG_I("coloured?");
	logs::logFile("", STDERR_FILENO);
	close(slave);
	char buf[512];
	// One read is enough for a single short line. The output stays buffered in the terminal after
	// the slave is closed, and a failed read turns into an empty string.
	ssize_t len = read(master, buf, sizeof(buf));
	close(master);
	return len > 0 ? std::string(buf, len) : "";
}

TEST_F(LogsTest, ColourOnlyOnATerminalWithoutNoColor) {
	std::string coloured = logToTerminal(false);
	// rfind with position 0 can match just at the start, which makes it a prefix test.
	EXPECT_EQ(coloured.rfind("\033[1m[I][", 0), 0u) << coloured;
	EXPECT_NE(coloured.find("coloured?\033[0m"), std::string::npos) << coloured;

	// Has to come second, since this call leaves NO_COLOR set.
	std::string plain = logToTerminal(true);
	EXPECT_EQ(plain.rfind("[I][", 0), 0u) << plain;
	EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
}

TEST_F(LogsTest, NoColourInAFile) {
	LOG_I("plain");
	EXPECT_EQ(logged().find('\033'), std::string::npos);
}

}  // namespace
