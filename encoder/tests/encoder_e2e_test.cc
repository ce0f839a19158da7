// The encoder program end to end: PNG frames in, WebM out, checked with
// ffprobe. Each test has its own temporary directory, browser profile and
// DevTools port, so tests run side by side; none leaves a browser behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "encoder/vantor.h"
#include "fake_peer.h"
#include "language_server/browser/browserabstractions/vdp_client/vdp_client.h"
#include "test_util.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using testutil::RunResult;

// The zero defaults double as the failure values: when ffprobe prints nothing usable, the counts
// stay 0 and the expectations of the test fail.
struct Probe {
  std::string codec;
  int width = 0, height = 0, frames = 0;
  std::vector<double> times;
  std::string decodeErrors;
};

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child gets these on top of the inherited environment, where runProgram first drops each
    // variable of the same name. A browser address set in the caller's shell therefore doesn't
    // reach the program.
    env_ = {"TMPDIR=" + tmp_.path(), "VANTOR_PATH=" + testutil::writeBrowserWrapper(tmp_.path()),
            "QOX_BROWSER_WS_URL="};
  }
  void TearDown() override {
    // Processes are found by this test's own directory name in their command line, so tests
    // running side by side don't see each other's browsers. Whatever remains at the timeout is
    // killed as well as reported.
    EXPECT_TRUE(testutil::waitNoProcessMentioning(tmp_.path())) << "browser processes left behind";
  }

  RunResult encode(const std::function<void(int)>& feed, size_t closeOutAfter = 0) {
    return testutil::runProgram({ENCODER_BIN}, env_, feed, closeOutAfter);
  }

  static std::function<void(int)> paced(std::vector<std::string> frames, std::chrono::milliseconds pause) {
    // The closure owns the frames, so it can run later on runProgram's feeder thread. The first
    // failed write ends the feed, since the program has then closed its input.
    return [frames = std::move(frames), pause](int fd) {
      for (const auto& f : frames) {
        if (!testutil::writeAll(fd, f)) return;
        std::this_thread::sleep_for(pause);
      }
    };
  }

  Probe probe(const std::string& webm) {
    const std::string file = tmp_.path() + "/out.webm";
    testutil::writeFile(file, webm);
    Probe p;
    // Counting frames makes ffprobe decode the stream rather than trust a header. A good recording
    // gives one line such as "vp9,320,240,60".
    const auto stream = testutil::shell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + file);
    char codec[32] = {0};
    // The width 31 leaves room for the terminator in the 32-byte buffer. Empty output assigns
    // nothing, and the zeroed buffer gives an empty codec name.
    std::sscanf(stream.c_str(), "%31[^,],%d,%d,%d", codec, &p.width, &p.height, &p.frames);
    p.codec = codec;
    for (const auto& line : testutil::lines(testutil::shell(
             "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + file)))
      p.times.push_back(std::atof(line.c_str()));
    // ffmpeg reports errors on standard error, which shell() does not collect, hence the
    // redirection. An empty result means the whole file decoded without complaint.
    p.decodeErrors = testutil::shell("ffmpeg -nostdin -v error -i " + file + " -f null - 2>&1");
    return p;
  }

  testutil::TempDir tmp_;
  std::vector<std::string> env_;
};

TEST_F(EncoderTest, PacedFramesBecomeOneVP9Stream) {
  const auto frames = testutil::cutFrames(testutil::testFrames(60, 320, 240));
  ASSERT_EQ(frames.size(), 60u);
  // Sixty pauses of 30 ms spread the input over at least 1.8 seconds, longer than the one-second
  // piece the recorder is started with, so the output spans more than one piece.
  const RunResult run = encode(paced(frames, 30ms));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const Probe p = probe(run.out);
  EXPECT_EQ(p.codec, "vp9");
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.frames, 60);
  EXPECT_EQ(p.decodeErrors, "");
}

TEST_F(EncoderTest, UnpacedFramesKeepIncreasingTimes) {
  const std::string stream = testutil::testFrames(60, 320, 240);
  const RunResult run = encode([&](int fd) { testutil::writeAll(fd, stream); });
  EXPECT_EQ(run.status, 0);
  const Probe p = probe(run.out);
  // Frames written without a pause may be lost in small number: up to 6 of the 60 are tolerated.
  // What arrives must still carry rising times.
  EXPECT_GE(p.frames, 54);
  EXPECT_EQ(p.times.size(), static_cast<size_t>(p.frames));
  // The search finds the first pair whose earlier time is greater than or equal to the later one,
  // so two equal timestamps fail as well as a step back.
  EXPECT_TRUE(std::adjacent_find(p.times.begin(), p.times.end(), std::greater_equal<double>()) ==
              p.times.end())
      << "timestamps do not increase";
  EXPECT_EQ(p.decodeErrors, "");
}

TEST_F(EncoderTest, BadImagesInTheMiddleKeepEveryGoodOne) {
  auto frames = testutil::cutFrames(testutil::testFrames(20, 320, 240));
  ASSERT_EQ(frames.size(), 20u);
  // A header that passes but an image that does not decode, then one that
  // main drops for its header.
  std::string undecodable = frames[0].substr(0, 33) + std::string(500, '\x55');
  // The first 33 bytes are the 8-byte signature and the 25-byte IHDR chunk, so the size can still
  // be read. The later insertion at 5 moves this image from index 10 to 11.
  frames.insert(frames.begin() + 10, undecodable);
  frames.insert(frames.begin() + 5, std::string("\x89PNG\r\n\x1a\nshort", 13));
  const RunResult run = encode(paced(frames, 20ms));
  EXPECT_EQ(run.status, 0);
  const Probe p = probe(run.out);
  EXPECT_EQ(p.frames, 20);
  EXPECT_EQ(p.decodeErrors, "");
}

TEST_F(EncoderTest, StartUpFailuresExitOneSilently) {
  const std::vector<std::vector<std::string>> envs = {
      {"VANTOR_PATH=/no/such/browser", "QOX_BROWSER_WS_URL="},
      {"QOX_BROWSER_WS_URL=ws://127.0.0.1:1/devtools/browser/none"},
  };
  for (const auto& env : envs) {
    // Entries pile up over the rounds, and runProgram lets the last one of a name win. The second
    // round therefore still has the missing browser path of the first.
    env_.insert(env_.end(), env.begin(), env.end());
    const RunResult run = encode([](int fd) { testutil::writeAll(fd, testutil::testFrames(2, 16, 16)); });
    EXPECT_EQ(run.status, 1) << env[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(EncoderTest, EmptyInputWritesNothingAndEvaluatesNothing) {
  // Only the tab creation needs a real answer, because its targetId names the tab in later calls.
  // An empty result is enough for the rest.
  fakepeer::FakePeer peer([](fakepeer::PeerConn& c, const nlohmann::json& msg) {
    if (msg.value("method", "") == "Target.createTarget") return c.reply(msg, {{"targetId", "TAB1"}});
    c.reply(msg, nlohmann::json::object());
  });
  env_.push_back("QOX_BROWSER_WS_URL=" + peer.url());
  // Without a feed function runProgram closes standard input at once, so the program meets the end
  // of input before any frame.
  const RunResult run = encode(nullptr);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const auto methods = peer.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Runtime.evaluate"), 0);
  EXPECT_EQ(methods.back(), "Target.closeTarget");
}

// Sorted, so two lists can be compared whatever order the browser reports. A failed call gives an
// empty list.
std::vector<std::string> targetIds(vdpclient::Holder& h) {
  std::vector<std::string> ids;
  auto r = h.Client.Call(vdpclient::Context::WithTimeout(10s), "Target.getTargets");
  if (r.ok())
    for (const auto& t : r.value.at("targetInfos")) ids.push_back(t.value("targetId", ""));
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(EncoderTest, AttachesToARunningBrowserAndLeavesNoTab) {
  // The browser is launched from the test process itself, which env_ does not affect, so the
  // variables are set here too.
  setenv("TMPDIR", tmp_.path().c_str(), 1);
  setenv("VANTOR_PATH", testutil::writeBrowserWrapper(tmp_.path()).c_str(), 1);
  auto browser = launchPrivateHeadlessVantor();
  ASSERT_TRUE(browser.ok()) << browser.err.text();
  auto h = vdpclient::NewHolder(vdpclient::Context::Background(), {browser.value.wsURL, nullptr});
  ASSERT_TRUE(h.ok());
  const auto before = targetIds(*h.value);

  env_.push_back("QOX_BROWSER_WS_URL=" + browser.value.wsURL);
  env_.push_back("VANTOR_PATH=/no/such/browser");  // nothing is started
  const RunResult run = encode(paced(testutil::cutFrames(testutil::testFrames(30, 320, 240)), 20ms));
  EXPECT_EQ(run.status, 0);
  const Probe p = probe(run.out);
  EXPECT_EQ(p.codec, "vp9");
  EXPECT_EQ(p.frames, 30);

  auto after = targetIds(*h.value);
  // The target list may lag behind the program's exit, so it is polled up to 50 times at 100 ms,
  // about 5 seconds.
  for (int i = 0; i < 50 && after != before; ++i) {
    std::this_thread::sleep_for(100ms);
    after = targetIds(*h.value);
  }
  EXPECT_EQ(after, before) << "the hidden tab is still open";
  h.value->Close();
}

TEST_F(EncoderTest, ClosedStandardOutputEndsWithoutHanging) {
  const auto frames = testutil::cutFrames(testutil::testFrames(90, 320, 240));
  const auto start = std::chrono::steady_clock::now();
  // Output is read until the first bytes arrive (the first one-second piece),
  // then closed while input is still being fed.
  const RunResult run = encode(paced(frames, 30ms), 1);
  // Death by SIGPIPE would show here as 128 + 13 = 141, so 0 proves the program handled the closed
  // pipe itself.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.size(), 1u);
  // Feeding takes about 2.7 seconds. The limit lies well below the 90 seconds after which
  // runProgram kills a hanging program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

}  // namespace
}  // namespace encoder
