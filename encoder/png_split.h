// Cutting a byte stream of PNG files written back to back into images.
//
// An image runs from one PNG signature to the next (or to the end of input):
// the chunk structure is not read. Bytes before the first signature are
// dropped; a signature split across two reads is still found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "encoder/chan.h"
#include "language_server/browser/browserabstractions/vdp_client/error.h"

namespace encoder {

using vdpclient::Error;

inline constexpr char pngMagic[] = "\x89PNG\r\n\x1a\n";
inline constexpr size_t kPngMagicSize = 8;
inline constexpr size_t kSplitReadSize = 65536;

// Reads up to `n` bytes into `buf`: the count, 0 at end of input, -1 on error.
using Reader = std::function<ssize_t(char* buf, size_t n)>;
using ImageChan = Chan<std::string>;

// Full reads of a descriptor, repeated on EINTR.
Reader fdReader(int fd);

// The splitter task's body: cuts everything `read` gives into `out`, then
// closes `out`.
void splitPNGStream(const Reader& read, ImageChan& out);

// Starts the splitter task on `read`; the queue (capacity 5) closes when it
// ends.
std::shared_ptr<ImageChan> splitPNGFrames(Reader read);

struct PNGDimensions {
  int64_t width = 0;
  int64_t height = 0;
  Error err;
};

// Width and height from the IHDR chunk; errors "png data too short",
// "invalid png magic", "first chunk is not IHDR".
PNGDimensions getPNGDimensions(std::string_view image);

bool hasPNGMagic(std::string_view data);

}  // namespace encoder
