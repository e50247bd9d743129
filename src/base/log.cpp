/*
 * Writes log lines to standard error, or to a sink installed for tests, and makes untrusted text
 * printable. write() builds the timestamped, file-and-line prefix and ends the line with a
 * newline. write() and writeRaw() both take the same mutex before output, so calls from different
 * threads never interleave. escape() turns control characters and invalid UTF-8 into visible
 * escapes.
 */
#include "base/log.h"

#include "base/text.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace tb::log {
namespace {

// The sink is read under g_mu in both writers, so a sink call never overlaps another log call.
std::atomic<Sink> g_sink{nullptr};
std::mutex g_mu;

std::string_view baseName(const char* file) {
  std::string_view f(file);
  auto slash = f.find_last_of('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// ::write may write only part of the text, so the loop resumes after the bytes already written. It
// retries after EINTR and silently drops the rest on any other error.
void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void setSink(Sink sink) { g_sink.store(sink); }

void write(const char* file, int line, std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tmv);
  std::string out = fmt::format("{} {}:{}: {}", stamp, baseName(file), line, message);
  // The newline is added only when missing, so "x\n" still ends up as a single line.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // The lock covers both the sink check and the output, so whole lines go out one at a time.
  std::lock_guard lock(g_mu);
  if (Sink s = g_sink.load()) {
    s(out);
    return;
  }
  writeAll(out);
}

void writeRaw(std::string_view text) {
  std::lock_guard lock(g_mu);
  if (Sink s = g_sink.load()) {
    s(text);
    return;
  }
  writeAll(text);
}

std::string escape(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a valid sequence, escape anything else byte by byte.
    auto rune = decodeRune(text, i);
    const auto [cp, len] = rune;
    const bool ok = !isInvalidRune(rune, text, i);
    // For a rejected sequence only its lead byte is escaped and scanning moves on by one byte.
    // "\xFF\xC3" therefore becomes \xff\xc3.
    if (!ok) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    // C1 controls and the line/paragraph separators would break a line too.
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tb::log
