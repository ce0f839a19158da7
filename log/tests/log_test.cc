/*
 * Tests the log wrapper from its pure helpers up to whole lines on standard error. Time, line
 * format, table parsing and key matching are checked by direct calls, while the Warnf and Errorf
 * tests send file descriptor 2 to a temporary file and match what arrives there against a regular
 * expression. The fixture pins the time zone before each test and empties the process-wide vmodule
 * table after it, so that no test depends on the one before.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// Sends standard error to a temporary file for the life of the object.
class CaptureStderr {
 public:
  // Redirects the descriptor itself, because the logger writes to STDERR_FILENO directly and not
  // through a C++ stream. mkstemp replaces the X's in path, so path_ must be copied after the
  // call.
  CaptureStderr() {
    char path[] = "/tmp/log_test.XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~CaptureStderr() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  // Ends the capture before reading: whatever is written to standard error afterwards goes to its
  // old destination.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Runs from both text() and the destructor; saved_ becomes -1 so that the second call does
  // nothing.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // An empty text gives an empty table, which hides verbose lines again.
  void TearDown() override { elog::SetVmodule(""); }
};

TEST_F(LogTest, TimeForLogIsMonthDayAndMicroseconds) {
  // 5 March 2026 09:07:02.000123 UTC.
  const auto t = sys_days{year{2026} / March / 5} + hours{9} + minutes{7} + seconds{2} +
                 microseconds{123} + nanoseconds{999};
  EXPECT_EQ(elog::TimeForLog(t), "0305 09:07:02.000123");
  const auto late = sys_days{year{2026} / December / 31} + hours{23} + minutes{59} +
                    seconds{59} + microseconds{999999};
  EXPECT_EQ(elog::TimeForLog(late), "1231 23:59:59.999999");
  // Local time, not UTC: five hours east of it the day and month roll over.
  setenv("TZ", "XYZ-5", 1);
  // localtime_r need not look at TZ again by itself, so tzset has to follow each setenv. POSIX
  // zone strings count west as positive, which is why "XYZ-5" lies east of UTC.
  tzset();
  EXPECT_EQ(elog::TimeForLog(t), "0305 14:07:02.000123");
  EXPECT_EQ(elog::TimeForLog(late), "0101 04:59:59.999999");
}

TEST_F(LogTest, LineFormat) {
  // The id is padded to five columns after a space, so 42 follows four spaces; the seven digits
  // below widen the column instead of being cut.
  EXPECT_EQ(elog::formatLine('W', "0305 09:07:02.000123", 42, "webm_encoder.cc", 17, "slow"),
            "W0305 09:07:02.000123    42 webm_encoder.cc:17] slow\n");
  EXPECT_EQ(elog::formatLine('E', "0101 00:00:00.000000", 1234567, "a.cc", 0, ""),
            "E0101 00:00:00.000000 1234567 a.cc:0] \n");
}

TEST_F(LogTest, WarnfAndErrorfPrintCallerPosition) {
  CaptureStderr capture;
  // Relies on the Warnf call standing on the very next line and Errorf on the one after; a line
  // inserted between them breaks the expected positions.
  const int line = __LINE__ + 1;
  elog::Warnf("failed to send frame: %s (%d)", std::string("broken pipe"), 32);
  elog::Errorf("100%s done");  // no arguments: the placeholder stays
  const std::string text = capture.text();
  char pid[16];
  std::snprintf(pid, sizeof pid, "%5d", static_cast<int>(getpid()));
  const std::regex re(std::string("W\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} ") + pid +
                      " log_test\\.cc:" + std::to_string(line) +
                      "\\] failed to send frame: broken pipe \\(32\\)\n"
                      "E\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} " + pid + " log_test\\.cc:" +
                      std::to_string(line + 1) + "\\] 100%s done\n");
  // regex_match has to cover the whole text, so an extra or missing line fails as well.
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(LogTest, VmoduleTable) {
  struct Case {
    const char* text;
    elog::VmoduleMap want;
  };
  const Case cases[] = {
      {"", {}},
      {"encoder=2,lo*=1", {{"encoder", 2}, {"lo*", 1}}},
      {"a = 2", {{"a", 0}}},  // the level is read as it stands
      {"a=2=3", {}},
      {"a", {}},
      {" b =7,b=3", {{"b", 3}}},  // a later entry replaces an earlier one
      {"c=x,d=-1,e=", {{"c", 0}, {"d", -1}, {"e", 0}}},
  };
  // Compares whole maps, so an entry that should have been skipped fails the case too.
  for (const auto& c : cases) EXPECT_EQ(elog::calculateVmoduleMap(c.text), c.want) << c.text;
}

TEST_F(LogTest, VmoduleKeyMatches) {
  EXPECT_TRUE(elog::vmoduleKeyMatches("lo*", "log"));
  EXPECT_TRUE(elog::vmoduleKeyMatches("lo*", "lo"));
  EXPECT_TRUE(elog::vmoduleKeyMatches("*", "anything"));
  EXPECT_FALSE(elog::vmoduleKeyMatches("lo*", "l"));
  EXPECT_TRUE(elog::vmoduleKeyMatches("log", "log"));
  EXPECT_FALSE(elog::vmoduleKeyMatches("log", "logs"));
  EXPECT_FALSE(elog::vmoduleKeyMatches("lo", "log"));
}

TEST_F(LogTest, FileLineHelperFiltersVerboseLines) {
  // Gives "encoder" level 2 and directories starting with "lo" level 1, so the cases fall on both
  // sides of each limit: log prints at 1 but not at 2, encoder at 2 but not at 3.
  elog::SetVmodule("encoder=2,lo*=1");
  struct Case {
    const char* file;
    int vlevel;
    const char* wantFile;
    bool wantPrint;
  };
  const Case cases[] = {
      {"/src/log/log.cc", 2, "log.cc", false},
      {"/src/log/log.cc", 1, "log.cc", true},
      {"/src/encoder/main.cc", 2, "main.cc", true},
      {"/src/encoder/main.cc", 3, "main.cc", false},
      {"encoder/main.cc", 1, "main.cc", true},  // one slash: directory from the start
      {"/src/other/x.cc", 1, "x.cc", false},
      {"/src/other/x.cc", 0, "x.cc", true},
      {"main.cc", 1, "main.cc", false},  // no directory at all
      {"main.cc", 0, "main.cc", true},
      {nullptr, 1, "???", false},
      {nullptr, -1, "???", true},
  };
  for (const auto& c : cases) {
    const auto fl = elog::fileLineHelper(c.vlevel, {c.file, 9});
    EXPECT_EQ(fl.file, c.wantFile) << (c.file ? c.file : "null");
    EXPECT_EQ(fl.print, c.wantPrint) << (c.file ? c.file : "null") << " v" << c.vlevel;
    // Without a file the line number passed in is dropped and 0 reported.
    EXPECT_EQ(fl.line, c.file ? 9 : 0);
  }
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  CaptureStderr capture;
  constexpr int kThreads = 8, kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread has its own letter and length, from 500 to 759 characters, so a piece of
        // another thread's line would show in the body.
        const std::string body(500 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) elog::Warnf("%d %d %s", t, i, body);
      });
    }
  }
  std::istringstream in(capture.text());
  // The 15 characters are the time, as in "09:07:02.000123"; one digit is enough for the thread
  // number, since kThreads is 8.
  const std::regex re(R"(W\d{4} [0-9:.]{15} +\d+ log_test\.cc:\d+\] (\d) (\d+) ([a-z]+))");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    EXPECT_EQ(m[3].str(), std::string(500 + t * 37, static_cast<char>('a' + t)));
    ++count;
  }
  // 8 threads with 300 lines each make 2400; a lost line at the end of a thread's sequence would
  // show only here.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
