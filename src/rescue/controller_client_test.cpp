/*
 * Tests proxy selection through a table of environments and URLs with an injected lookup. It also
 * tests the client against a local TestController: redirect method rules and the loop limit, the
 * body cap, connection reuse, and the overall time limit.
 */
#include "rescue/controller_client.h"

#include <gtest/gtest.h>
#include <map>

#include "rescue/test_controller.h"

namespace tb::rescue {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TestController;

TEST(ProxyForURL, FollowsTheEnvironmentRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {{}, "https://ctl.example/x", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://ctl.example/x", "http://p:3128"},
      {{{"https_proxy", "p:3128"}}, "https://ctl.example/x", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://upper"}, {"https_proxy", "http://lower"}}, "https://ctl.example", "http://upper"},
      {{{"HTTPS_PROXY", "http://p"}}, "http://ctl.example/x", ""},
      {{{"HTTP_PROXY", "http://p"}}, "http://ctl.example/x", "http://p"},
      {{{"HTTP_PROXY", "http://p"}}, "http://localhost:8080/x", ""},
      {{{"HTTP_PROXY", "http://p"}}, "http://127.0.0.5/x", ""},
      {{{"HTTP_PROXY", "http://p"}}, "http://[::1]:80/x", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*"}}, "https://ctl.example", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "xample"}}, "https://ctl.example", "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "ctl.example"}}, "https://ctl.example", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "ctl.example"}}, "https://a.ctl.example", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".ctl.example"}}, "https://ctl.example", "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*.ctl.example"}}, "https://b.ctl.example", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "ctl.example:8443"}}, "https://ctl.example", "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "ctl.example:443"}}, "https://ctl.example", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"no_proxy", " other , 10.0.0.0/8 "}}, "https://10.1.2.3/x", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3/x", "http://p"},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "192.168.1.9"}}, "https://192.168.1.9:9/x", ""},
      {{{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "CTL.Example"}}, "https://ctl.EXAMPLE/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Unlisted names read as unset, so the real process environment never affects the cases.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxyForURL(c.url, env), c.want);
  }
}

TEST(Client, PostRedirectsFollowTheOrdinaryRules) {
  // The fallback reply echoes method and body, which shows what survived each redirect.
  TestController ctl([](const RecordedRequest& r) {
    if (r.target == "/see-other") return CannedReply{303, "", {{"Location", "/landing"}}, false};
    if (r.target == "/temporary") return CannedReply{307, "", {{"Location", "/landing"}}, false};
    if (r.target == "/loop") return CannedReply{302, "", {{"Location", "/loop"}}, false};
    return CannedReply{200, r.method + ":" + r.body, {}, false};
  });
  // No guard is given, so the ordinary redirect rules and the count limit apply.
  Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
  auto a = client.send("POST", ctl.baseURL() + "/see-other", {{"X-API-Key", "k"}}, "{}");
  ASSERT_TRUE(a) << a.error().message;
  // After the 303, the request became a GET with no body.
  EXPECT_EQ(a->body, "GET:");
  auto b = client.send("POST", ctl.baseURL() + "/temporary", {{"X-API-Key", "k"}}, "{\"a\":1}");
  ASSERT_TRUE(b);
  // After the 307, the request stayed a POST with its body.
  EXPECT_EQ(b->body, "POST:{\"a\":1}");
  // Every recorded request, redirected hops included, carried the caller's header.
  for (const auto& r : ctl.requests()) EXPECT_EQ(r.header("X-API-Key"), "k");

  // /loop redirects to itself until the count limit ends it; the error names the raw Location, not
  // the full URL.
  auto loop = client.send("POST", ctl.baseURL() + "/loop", {}, "{}");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "Post \"/loop\": stopped after 10 redirects");
}

TEST(Client, BodyCapEndsTheReadWithoutAnError) {
  // A 100000-byte body read with a 4096-byte cap.
  std::string big(100000, 'x');
  TestController ctl([&](const RecordedRequest&) { return CannedReply{200, big, {}, false}; });
  Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
  auto r = client.send("POST", ctl.baseURL() + "/", {}, "{}", 4096);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 4096u);
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->readError);

  // A cap equal to the body size takes everything, so nothing is marked truncated.
  auto exact = client.send("POST", ctl.baseURL() + "/", {}, "{}", big.size());
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->truncated);
}

TEST(Client, ConnectionsAreReusedAcrossRequests) {
  TestController ctl([](const RecordedRequest&) { return CannedReply{200, "ok", {}, false}; });
  Client client(ClientOptions{std::chrono::milliseconds(5000), {}});
  // Three requests through one client should reach the server over a single connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send("POST", ctl.baseURL() + "/", {}, "{}"));
  EXPECT_EQ(ctl.connections(), 1);
}

TEST(Client, TimeLimitCoversAHangingReply) {
  TestController ctl([](const RecordedRequest&) { return CannedReply{200, "", {}, true}; });
  // With a 300 ms limit, the failure must arrive well within 5 s and carry the `Post "URL": `
  // prefix.
  Client client(ClientOptions{std::chrono::milliseconds(300), {}});
  auto start = std::chrono::steady_clock::now();
  auto r = client.send("POST", ctl.baseURL() + "/x", {}, "{}");
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error().message.rfind("Post \"" + ctl.baseURL() + "/x\": ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace tb::rescue
