// Logging: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message" on standard error, local
// time, no levels. Text that came from the network must pass through
// logEscape() before it reaches a line, so a peer cannot forge log lines.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tb::log {

// Writes one line with the prefix; adds a newline when the message lacks one.
void write(const char* file, int line, std::string_view message);
// Writes raw text to standard error with no prefix.
void writeRaw(std::string_view text);
// Control characters (and invalid UTF-8) rendered as visible escapes: \n, \r,
// \t, \xNN, \u2028. Printable text, UTF-8 included, stays as it is.
std::string escape(std::string_view text);

// For tests: capture every line (prefix included) instead of writing it.
// Passing nullptr restores standard error.
using Sink = void (*)(std::string_view line);
void setSink(Sink sink);

}  // namespace tb::log

#define TB_LOG(...) ::tb::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
