// Against Debian's chromium: launching a private browser, connecting, and a
// hidden tab. Each test has its own temporary directory (and so its own
// profile) and a port chosen by the browser, so tests run side by side.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "encoder/vantor.h"
#include "language_server/browser/browserabstractions/vdp_client/vdp_client.h"
#include "test_util.h"

namespace encoder {
namespace {

using vdpclient::Context;

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    setenv("VANTOR_PATH", testutil::writeBrowserWrapper(tmp_.path()).c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(testutil::waitNoProcessMentioning(tmp_.path())) << "browser processes left behind";
  }
  testutil::TempDir tmp_;
};

// Ids of every target the browser lists (a hidden tab is of type "other").
std::vector<std::string> targetIds(vdpclient::Holder& h) {
  auto r = h.Client.Call(Context::WithTimeout(std::chrono::seconds(10)), "Target.getTargets");
  std::vector<std::string> ids;
  if (!r.ok()) return ids;
  for (const auto& t : r.value.at("targetInfos")) ids.push_back(t.value("targetId", ""));
  return ids;
}

TEST_F(BrowserTest, LaunchConnectAndHiddenTarget) {
  auto launched = launchPrivateHeadlessVantor();
  ASSERT_TRUE(launched.ok()) << launched.err.text();
  EXPECT_TRUE(std::regex_match(launched.value.wsURL,
                               std::regex(R"(ws://127\.0\.0\.1:\d+/devtools/browser/[-0-9a-f]+)")))
      << launched.value.wsURL;
  auto h = vdpclient::NewHolder(Context::Background(), {launched.value.wsURL, nullptr});
  ASSERT_TRUE(h.ok()) << h.err.text();
  EXPECT_TRUE(h.value->Compressed());

  const auto ctx = Context::WithTimeout(std::chrono::seconds(20));
  auto target = h.value->CreateHiddenTarget(ctx, "about:blank");
  ASSERT_TRUE(target.ok()) << target.err.text();
  auto pages = targetIds(*h.value);
  EXPECT_NE(std::find(pages.begin(), pages.end(), target.value), pages.end()) << target.value;
  EXPECT_FALSE(h.value->Client.Target.CloseTarget(ctx, target.value));
  // The browser drops the target shortly after the reply.
  for (int i = 0; i < 50; ++i) {
    pages = targetIds(*h.value);
    if (std::find(pages.begin(), pages.end(), target.value) == pages.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(std::find(pages.begin(), pages.end(), target.value), pages.end());
  // A protocol error from the real browser is an error value, not a hang.
  EXPECT_TRUE(h.value->Client.Target.CloseTarget(ctx, "no-such-target"));

  EXPECT_FALSE(h.value->Close());
  EXPECT_FALSE(h.value->IsHealthy());
  const std::string profile = launched.value.process->profileDir();
  launched.value.process->kill();
  EXPECT_FALSE(std::filesystem::exists(profile));
}

}  // namespace
}  // namespace encoder
