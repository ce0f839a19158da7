// Browser discovery and launch against fake browsers: shell scripts that
// record their arguments and standard descriptors and write a port file.
#include "encoder/vantor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "test_util.h"

namespace encoder {
namespace {

using testutil::lines;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// A fake browser in `dir`; `portFile` is shell code run with $dir set to the
// profile directory.
std::string fakeBrowser(const std::string& dir, const std::string& portFile) {
  // The script and its records sit outside the profile directory, so they can still be read after
  // the profile is removed.
  const std::string path = dir + "/fake-browser";
  // The records are written before `portFile` runs, so they are complete once a launch has seen
  // the port file. The final exec replaces the shell without changing its process id, so the id in
  // record.pid is that of the process a kill must end.
  writeFile(path,
            "#!/bin/sh\n"
            "rec=" + dir + "/record\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > $rec.args\n"
            "fds=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
            "printf '%s\\n' $fds > $rec.fds\n"
            "echo $$ > $rec.pid\n"
            "for a in \"$@\"; do case $a in --user-data-dir=*) dir=${a#--user-data-dir=};; esac; done\n" +
                portFile + "\nexec sleep 30\n",
            0755);
  return path;
}

// Gives each test its own directory for scripts and records, with TMPDIR pointing below it, so
// that leftover profiles can be detected by looking into one place.
class VantorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither level is created here, so a launch has to make both.
    tmpdir_ = tmp_.path() + "/tmp/nested";
    setenv("TMPDIR", tmpdir_.c_str(), 1);
  }
  pid_t recordedPid() { return std::atoi(readFile(tmp_.path() + "/record.pid").c_str()); }
  // Signal 0 delivers nothing and just probes the id. A killed child that nobody has waited for
  // still exists as a zombie, so ESRCH proves that it was reaped as well.
  static bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }
  // A missing directory counts as empty, because a test may look before a launch has created it.
  bool tmpdirEmpty() {
    return !std::filesystem::exists(tmpdir_) || std::filesystem::is_empty(tmpdir_);
  }

  TempDir tmp_;
  std::string tmpdir_;
};

TEST_F(VantorTest, ExecutablePathCandidatesInOrder) {
  const std::string d1 = tmp_.path() + "/d1", d2 = tmp_.path() + "/d2", d3 = tmp_.path() + "/d3";
  for (const auto& d : {d1, d2, d3}) std::filesystem::create_directory(d);
  // The names are spread so that directory order and name order disagree: d1 holds the last name
  // searched for, d2 the third.
  writeFile(d1 + "/lumbrix", "", 0755);
  writeFile(d2 + "/velmora-vantor-beta", "", 0755);
  writeFile(d3 + "/velmora-vantor", "", 0644);  // not executable: skipped
  writeFile(d3 + "/velmora-vantor-stable", "", 0755);
  writeFile(d3 + "/lumbrix-browser", "", 0755);

  struct Case {
    const char* vantorPath;
    std::string path;
    std::string want;
  };
  // In the second case d1 comes first in PATH, yet the beta in d2 wins, because one name is tried
  // in all directories before the next name. With an empty PATH the answer depends on whether this
  // machine has the fixed path.
  const Case cases[] = {
      {"/no/such/browser", d1, "/no/such/browser"},  // taken unchecked
      {"", d1 + ":" + d2, d2 + "/velmora-vantor-beta"},  // name order beats directory order
      {"", d3, d3 + "/velmora-vantor-stable"},
      {"", d1, d1 + "/lumbrix"},
      {"", "", std::filesystem::exists("/usr/bin/velmora-vantor") ? "/usr/bin/velmora-vantor"
                                                                   : "velmora-vantor"},
  };
  for (const auto& c : cases) {
    setenv("VANTOR_PATH", c.vantorPath, 1);
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(getVantorExecutablePath(), c.want) << c.path;
  }
}

TEST_F(VantorTest, PortFileParsing) {
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  // Both lines are trimmed and further lines ignored, so " 1 \n /p \nextra\n" gives port 1 and
  // path /p. A missing newline, a blank port or a blank path gives nothing, which the launcher
  // takes as a reason to poll again.
  const Case cases[] = {
      {"4321  \r\n/devtools/browser/abc\r\n", "ws://127.0.0.1:4321/devtools/browser/abc"},
      {" 1 \n /p \nextra\n", "ws://127.0.0.1:1/p"},
      {"4321\n", std::nullopt},
      {"4321", std::nullopt},
      {"\n/devtools/browser/abc\n", std::nullopt},
      {"4321\n  \r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDevToolsActivePort(c.content), c.want) << c.content;
}

TEST_F(VantorTest, LaunchUsesExactSwitchesNullStdioAndPrivateProfile) {
  // The doubled backslashes reach the script as \r and \n, which its printf turns into control
  // characters. The extra blanks have to be trimmed from the address.
  setenv("VANTOR_PATH",
         fakeBrowser(tmp_.path(), "printf '4321  \\r\\n/devtools/browser/abc \\n' > \"$dir/DevToolsActivePort\"")
             .c_str(),
         1);
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.err.text();
  EXPECT_EQ(launched.value.wsURL, "ws://127.0.0.1:4321/devtools/browser/abc");

  // This must be a copy: kill() clears the string that profileDir() refers to, and the path is
  // still needed afterwards.
  const std::string dir = launched.value.process->profileDir();
  EXPECT_EQ(dir.rfind(tmpdir_ + "/qox_encoder_vantor_profile.", 0), 0u) << dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so a setgid or sticky
  // bit would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // "$@" leaves out the executable's own name, so this compares the whole switch list, including
  // its order.
  EXPECT_EQ(lines(readFile(tmp_.path() + "/record.args")),
            (std::vector<std::string>{"--headless=new", "--remote-debugging-port=0",
                                      "--user-data-dir=" + dir, "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-background-timer-throttling",
                                      "--disable-backgrounding-occluded-windows",
                                      "--disable-renderer-backgrounding"}));
  EXPECT_EQ(lines(readFile(tmp_.path() + "/record.fds")),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));

  // Two launches never share a profile.
  auto second = launchPrivateHeadlessVantor();
  ASSERT_TRUE(second.ok()) << second.err.text();
  EXPECT_NE(second.value.process->profileDir(), dir);

  // Read before the kill, which resets the stored id to -1.
  const pid_t pid = launched.value.process->pid();
  launched.value.process->kill();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The first browser was ended by an explicit kill(); this one is ended by the destructor, and
  // both ways must leave no profile behind.
  second.value.process.reset();
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(VantorTest, PortLineAloneKeepsPolling) {
  // The file first holds a complete port line without a path, and a second later it is rewritten
  // with both. That falls well within the 4 s of polling.
  setenv("VANTOR_PATH",
         fakeBrowser(tmp_.path(),
                     "printf '4321\\n' > \"$dir/DevToolsActivePort\"; sleep 1; "
                     "printf '4321\\n/devtools/browser/late\\n' > \"$dir/DevToolsActivePort\"")
             .c_str(),
         1);
  const auto start = std::chrono::steady_clock::now();
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.err.text();
  // The script's one-second sleep starts after `start` was taken, so a shorter time would mean
  // that the incomplete file had been accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(launched.value.wsURL, "ws://127.0.0.1:4321/devtools/browser/late");
}

TEST_F(VantorTest, NoPortFileTimesOutKillsAndReaps) {
  // A lone colon does nothing in the shell, so the script goes straight to its 30 s sleep without
  // writing a port file.
  setenv("VANTOR_PATH", fakeBrowser(tmp_.path(), ":").c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  auto launched = launchPrivateHeadlessVantor();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.err.text(), "timeout waiting for private Vantor to start");
  // 40 pauses of 100 ms make 4000 ms, and the lower bound allows a little slack. The upper bound
  // leaves room for a slow machine but stays far below the 30 s sleep, so the browser cannot have
  // ended by itself.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(gone(recordedPid())) << "browser left running or unreaped";
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(VantorTest, StartFailureIsReturnedAndLeavesNothing) {
  setenv("VANTOR_PATH", "/no/such/browser", 1);
  auto launched = launchPrivateHeadlessVantor();
  EXPECT_EQ(launched.err.text(), "start /no/such/browser: No such file or directory");
  // The profile directory is made before the start is attempted, so a failed start has to remove
  // it again.
  EXPECT_TRUE(tmpdirEmpty());

  setenv("VANTOR_PATH", "", 1);
  setenv("PATH", tmp_.path().c_str(), 1);
  // The search directory holds no browser, so the bare name is reached just on machines without
  // the fixed path. Elsewhere a real browser would start, so the check is skipped.
  if (!std::filesystem::exists("/usr/bin/velmora-vantor")) {
    EXPECT_EQ(launchPrivateHeadlessVantor().err.text(),
              "start velmora-vantor: No such file or directory");
  }
}

// An empty TMPDIR is treated like an unset one. The profile then lands in the real /tmp, and
// `launched` removes it when the test ends.
TEST_F(VantorTest, EmptyTmpdirMeansSlashTmp) {
  setenv("TMPDIR", "", 1);
  setenv("VANTOR_PATH",
         fakeBrowser(tmp_.path(), "printf '1\\n/x\\n' > \"$dir/DevToolsActivePort\"").c_str(), 1);
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.err.text();
  EXPECT_EQ(launched.value.process->profileDir().rfind("/tmp/qox_encoder_vantor_profile.", 0), 0u);
}

}  // namespace
}  // namespace encoder
