/*
 * Tests log escaping, the line format written through a capture sink, and that an exception thrown
 * inside safeGo reaches the log. Each test installs capture and removes it before checking the
 * text it gathered.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/task.h"

namespace tb {
namespace {

std::string g_captured;
void capture(std::string_view line) { g_captured += line; }

TEST(LogEscape, NetworkTextCannotForgeLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain host-01", "plain host-01"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                  // valid UTF-8 kept
      {"bad\xFF\xC3", "bad\\xff\\xc3"},                  // invalid bytes shown
      {"sep\xE2\x80\xA8x", "sep\\u2028x"},              // line separator
      {"c1\xC2\x85", "c1\\u0085"},                      // NEL
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape(c.in), c.want) << c.in;
}

TEST(Log, PrefixAndSingleNewline) {
  g_captured.clear();
  log::setSink(capture);
  TB_LOG("[serve] hello {}", 7);
  log::setSink(nullptr);
  // The regex matches the whole capture, so a second newline or a missing one fails the test.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: \[serve\] hello 7\n)");
  EXPECT_TRUE(std::regex_match(g_captured, line)) << g_captured;
}

TEST(SafeGo, EscapingFailureIsLoggedAndContained) {
  g_captured.clear();
  log::setSink(capture);
  std::atomic<bool> done{false};
  safeGo("worker", [&] {
    done = true;
    throw std::runtime_error("boom");
  });
  // The worker runs on another thread, so the test polls for up to about one second (200 × 5 ms)
  // for "boom" to show up.
  for (int i = 0; i < 200 && g_captured.find("boom") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  log::setSink(nullptr);
  EXPECT_TRUE(done);
  EXPECT_NE(g_captured.find("[panic] goroutine worker recovered: boom"), std::string::npos) << g_captured;
}

}  // namespace
}  // namespace tb
