#include "encoder/png_split.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace encoder {
namespace {

constexpr std::string_view kMagic(pngMagic, kPngMagicSize);
constexpr size_t kPngChanCapacity = 5;

uint32_t bigEndian32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

// Pending bytes of the splitter. `start` is where the pending part begins in
// `buf`; `scanned` is the position up to which no later signature can start,
// so that a large image arriving in many reads is searched only once.
class Cutter {
 public:
  explicit Cutter(ImageChan& out) : out_(out) {}

  void append(const char* data, size_t n) {
    if (start_ > buf_.size() / 2) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    buf_.append(data, n);
    cut();
  }

  // After the last read: a pending image that begins with the signature goes
  // out whole; anything else is dropped.
  void finish() {
    std::string_view pending = view();
    if (!pending.empty() && pending.starts_with(kMagic)) out_.send(std::string(pending));
  }

 private:
  std::string_view view() const { return std::string_view(buf_).substr(start_); }

  void cut() {
    for (;;) {
      std::string_view pending = view();
      if (!pending.starts_with(kMagic)) {
        const size_t at = pending.find(kMagic);
        if (at == std::string_view::npos) {
          // Keep 7 bytes: the signature may be split across reads.
          if (pending.size() >= kPngMagicSize) start_ = buf_.size() - (kPngMagicSize - 1);
          scanned_ = start_ + 1;
          return;
        }
        start_ += at;
        scanned_ = start_ + 1;
      }
      const size_t next = buf_.find(kMagic.data(), std::max(scanned_, start_ + 1), kMagic.size());
      if (next == std::string::npos) {
        // A signature that begins before the last 7 bytes would have been found.
        const size_t tail = buf_.size() >= kPngMagicSize - 1 ? buf_.size() - (kPngMagicSize - 1) : 0;
        scanned_ = std::max(start_ + 1, tail);
        return;
      }
      out_.send(buf_.substr(start_, next - start_));
      start_ = next;
      scanned_ = start_ + 1;
    }
  }

  ImageChan& out_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 1;
};

}  // namespace

bool hasPNGMagic(std::string_view data) { return data.starts_with(kMagic); }

Reader fdReader(int fd) {
  return [fd](char* buf, size_t n) -> ssize_t {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  };
}

void splitPNGStream(const Reader& read, ImageChan& out) {
  Cutter cutter(out);
  std::string tempBuf(kSplitReadSize, '\0');
  for (;;) {
    const ssize_t n = read(tempBuf.data(), tempBuf.size());
    if (n <= 0) break;  // end of input or a read error: what is complete still counts
    cutter.append(tempBuf.data(), static_cast<size_t>(n));
  }
  cutter.finish();
  out.close();
}

std::shared_ptr<ImageChan> splitPNGFrames(Reader read) {
  auto out = std::make_shared<ImageChan>(kPngChanCapacity);
  std::thread([read = std::move(read), out] { splitPNGStream(read, *out); }).detach();
  return out;
}

PNGDimensions getPNGDimensions(std::string_view image) {
  if (image.size() < 24) return {0, 0, Error("png data too short")};
  if (!hasPNGMagic(image)) return {0, 0, Error("invalid png magic")};
  if (image.substr(12, 4) != "IHDR") return {0, 0, Error("first chunk is not IHDR")};
  return {bigEndian32(image.substr(16, 4)), bigEndian32(image.substr(20, 4)), {}};
}

}  // namespace encoder
