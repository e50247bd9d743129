// Hexadecimal and standard Base64 with strict decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tb {

std::string hexEncode(std::string_view bytes);  // lower case
// Fails on an odd length or any character outside 0-9 a-f A-F.
std::optional<std::string> hexDecode(std::string_view text);

std::string base64Encode(std::string_view bytes);  // standard alphabet, padded
// Standard alphabet with "=" padding. Carriage returns and line feeds anywhere
// are skipped; any other character outside the alphabet, missing or misplaced
// padding, a length not a multiple of four, or non-zero trailing bits fail.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tb
