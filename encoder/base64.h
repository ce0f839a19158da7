// Standard base64 (RFC 4648 alphabet, with padding). The decoder is strict:
// no white space, padding only at the end, and unused bits must be zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace encoder {

std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace encoder
