// Table tests of the encoder's pure parts: the PNG splitter and header
// reader, base64, page addresses, data URLs and the queues.
#include <gtest/gtest.h>

#include <thread>

#include "encoder/base64.h"
#include "encoder/chan.h"
#include "encoder/png_split.h"
#include "encoder/webm_encoder.h"

namespace encoder {
namespace {

// Compares results with literal expectations for inputs built in memory. A small header builder
// makes the PNGs for the splitter, the dimension reader and the data URLs, and a scripted reader
// decides how many bytes the splitter gets at a time. The splitter runs to its end on the test's
// own thread before its queue is drained, so that queue must have room for all the images. The
// queue test starts a second thread, to close a queue under a waiting sender.
const std::string kSig(pngMagic, kPngMagicSize);

// A header-only PNG of the given size, padded with `tail`.
std::string png(uint32_t w, uint32_t h, const std::string& tail = "") {
  // The explicit length 8 keeps the zero bytes, at which a plain literal would end. With the
  // signature and the two sizes this makes 8 + 8 + 8 = 24 bytes, and the dimension table expects
  // 23 to be refused.
  std::string s = kSig + std::string("\0\0\0\x0dIHDR", 8);
  // Both sizes go out big-endian: 320 becomes 00 00 01 40.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s + tail;
}

// Feeds `input` in reads of the given sizes (the last size repeats).
std::vector<std::string> split(const std::string& input, std::vector<size_t> reads) {
  size_t pos = 0, i = 0;
  Reader reader = [&](char* buf, size_t n) -> ssize_t {
    if (pos >= input.size()) return 0;
    // The index stops at the last entry, so {1} means one byte per read throughout. The list must
    // not be empty, or size() - 1 would wrap around.
    const size_t want = std::min({n, reads[std::min(i++, reads.size() - 1)], input.size() - pos});
    std::copy_n(input.data() + pos, want, buf);
    pos += want;
    return static_cast<ssize_t>(want);
  };
  // Nothing receives until splitPNGStream returns, so a smaller queue could block it for good. The
  // loop below ends because the splitter closes the queue.
  ImageChan out(1 << 20);
  splitPNGStream(reader, out);
  std::vector<std::string> images;
  while (auto img = out.recv()) images.push_back(*img);
  return images;
}

// An image runs from one signature to the next or to the end of input. Bytes before the first
// signature are dropped, and chunks are not validated, so a bare signature counts as an image.
TEST(SplitterTest, CutsAtEverySignature) {
  // b is 100024 bytes long, more than one 65536-byte read can hold.
  const std::string a = png(1, 2, "aaaa"), b = png(3, 4, std::string(100000, 'b')), c = png(5, 6);
  struct Case {
    const char* name;
    std::string input;
    std::vector<size_t> reads;
    std::vector<std::string> want;
  };
  // After 65533 junk bytes, a 65536-byte read ends with 3 signature bytes and the other 5 come
  // with the next read.
  const std::string boundaryJunk(65536 - 3, 'j');  // the signature straddles the first read
  const Case cases[] = {
      {"empty", "", {65536}, {}},
      {"single", a, {65536}, {a}},
      {"back to back", a + b + c, {65536}, {a, b, c}},
      {"junk before the first", "garbage\x89PN" + a + c, {65536}, {a, c}},
      {"signature across a read boundary", boundaryJunk + a + c, {65536}, {a, c}},
      {"one byte per read", a + c, {1}, {a, c}},
      {"trailing partial image", a + kSig + std::string("\0\0", 2), {65536}, {a, kSig + std::string("\0\0", 2)}},
      {"trailing junk dropped", "junkjunkjunk", {65536}, {}},
      {"seven bytes", kSig.substr(0, 7), {65536}, {}},
      {"bare signature", kSig, {65536}, {kSig}},
      {"large image in many reads", b + a, {4096}, {b, a}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.input, c.reads), c.want) << c.name;
}

TEST(SplitterTest, ReadErrorEndsInputKeepingCompleteImages) {
  const std::string a = png(7, 8, "x");
  int calls = 0;
  // The first call delivers all 25 bytes whatever the buffer size, and later calls fail.
  Reader reader = [&](char* buf, size_t) -> ssize_t {
    if (calls++ > 0) return -1;
    std::copy(a.begin(), a.end(), buf);
    return static_cast<ssize_t>(a.size());
  };
  ImageChan out(16);
  splitPNGStream(reader, out);
  // No second signature follows the image, so it is still pending when the read fails and must be
  // flushed as at a normal end. The second recv shows that the queue was closed too.
  EXPECT_EQ(out.recv(), a);
  EXPECT_EQ(out.recv(), std::nullopt);
}

TEST(PngDimensionsTest, ChecksInOrder) {
  struct Case {
    std::string image;
    int64_t w, h;
    const char* err;
  };
  std::string notIHDR = png(1, 1);
  // Offset 12 is the chunk type, after the 8 signature bytes and the 4 length bytes.
  notIHDR.replace(12, 4, "IDAT");
  std::string badMagic = png(1, 1);
  badMagic[1] = 'Q';
  const Case cases[] = {
      {png(320, 240), 320, 240, ""},
      {png(0xffffffff, 0x80000000), 4294967295, 2147483648, ""},  // 64-bit sizes
      {png(320, 240).substr(0, 23), 0, 0, "png data too short"},
      {"short", 0, 0, "png data too short"},
      {badMagic.substr(0, 23), 0, 0, "png data too short"},  // length is checked first
      {badMagic, 0, 0, "invalid png magic"},
      {notIHDR, 0, 0, "first chunk is not IHDR"},
  };
  for (const auto& c : cases) {
    const auto d = getPNGDimensions(c.image);
    EXPECT_EQ(d.err.text(), c.err);
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
  }
}

TEST(Base64Test, RoundTripsAndRejectsMalformed) {
  // The last pair reaches both ends of the alphabet: 00 ff fe splits into the values 0, 15, 63 and
  // 62, which are A, P, / and +.
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, coded] : good) {
    EXPECT_EQ(base64Encode(plain), coded);
    EXPECT_EQ(base64Decode(coded), plain) << coded;
  }
  // Covers wrong lengths, misplaced padding, a newline, the URL-safe alphabet and stray bits.
  // "Zh==" would give "f" just like "Zg==", but h is 33, so its unused low bits are not zero.
  for (const char* bad : {"Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n", "Zm-v", "Zh==", "Zm9=x"})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

TEST(PageAddressTest, ReplacesOnlyThePath) {
  struct Case {
    const char* browser;
    const char* want;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc-1", "ws://127.0.0.1:9222/devtools/page/T1"},
      {"ws://localhost:1/x?token=q", "ws://localhost:1/devtools/page/T1?token=q"},
      {"ws://[::1]:9222", "ws://[::1]:9222/devtools/page/T1"},
      {"wss://host/devtools/browser/x", "wss://host/devtools/page/T1"},
  };
  for (const auto& c : cases) {
    auto r = BrowserWSToPageWS(c.browser, "T1");
    ASSERT_TRUE(r.ok()) << c.browser << ": " << r.err.text();
    EXPECT_EQ(r.value, c.want);
  }
  // The blank in the port makes the parse fail. Just the prefix is compared, which leaves the
  // parser's own wording open.
  auto bad = BrowserWSToPageWS("ws://host:port x/", "T1");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.text().rfind("parse \"ws://host:port x/\": ", 0), 0u) << bad.err.text();
}

TEST(FrameDataURLTest, PngOnlyWithMoreThanTheSignature) {
  EXPECT_EQ(frameDataURL(png(1, 1)).substr(0, 22), "data:image/png;base64,");
  // The signature alone is exactly 8 bytes, one too few to be labelled PNG.
  EXPECT_EQ(frameDataURL(kSig), "data:image/jpeg;base64," + base64Encode(kSig));
  EXPECT_EQ(frameDataURL("\xff\xd8\xff"), "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(frameDataURL(""), "data:image/jpeg;base64,");
}

TEST(ChanTest, ReceiverCloseFailsWaitingSender) {
  Chan<int> ch(1);
  // This fills the single slot, so the next send has to wait. The receiver's pause gives it time
  // to block before the close.
  ASSERT_TRUE(ch.send(1));
  std::thread receiver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch.close();
  });
  EXPECT_FALSE(ch.send(2));  // full, then closed by the receiver
  receiver.join();
  EXPECT_EQ(ch.recv(), 1);  // what was queued is still delivered
  EXPECT_EQ(ch.recv(), std::nullopt);
  std::stop_source stop;
  // The stop is requested beforehand, so recv must give up on a queue that is open and empty
  // instead of waiting.
  stop.request_stop();
  Chan<int> empty(1);
  EXPECT_EQ(empty.recv(Context{stop.get_token(), {}}), std::nullopt);
}

}  // namespace
}  // namespace encoder
