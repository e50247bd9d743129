/*
 * Exercises the router's pattern matching, its reply bytes, path cleaning and the reply writer's
 * type sniffing, body suppression and date format. Exact patterns match one path and patterns
 * ending in "/" match a whole subtree, with the longest pattern winning. Paths that are not clean,
 * and subtree roots without their slash, get a 301 redirect that keeps the raw query. serveBytes
 * runs Router::serve against an in-memory Writer and masks the Date value, so whole replies can be
 * compared byte for byte.
 */
#include <gtest/gtest.h>

#include <regex>

#include "http/http.h"
#include "http/internal.h"

namespace tb::http {
namespace {

// Only the Date value changes between runs, so it becomes "X". The pattern stops at the CR, so
// only that one header line is rewritten.
std::string withoutDate(std::string s) { return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "Date: X\r\n"); }

// The reply bytes the router gives for a bodiless request.
std::string serveBytes(const Router& r, std::string method, std::string path, std::string query = "") {
  detail::MemorySink out;
  detail::RequestFacts facts;
  // A HEAD request is flagged in the facts, so the writer sends headers without a body.
  facts.head = method == "HEAD";
  detail::Writer w(out, facts, nullptr);
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.rawQuery = std::move(query);
  r.serve(w, req);
  // out.data is read only after finish has completed the reply.
  w.finish();
  return withoutDate(out.data);
}

// "/" and "/tree/" and "/tree/deep/" are subtree patterns; "/a" and "/tree/exact" match only their
// exact path.
Router makeRouter() {
  Router r;
  r.handle("/", [](ResponseWriter& w, Request&) { (void)w.write("root"); });
  r.handle("/a", [](ResponseWriter& w, Request&) { (void)w.write("a"); });
  r.handle("/tree/", [](ResponseWriter& w, Request&) { (void)w.write("tree"); });
  r.handle("/tree/deep/", [](ResponseWriter& w, Request&) { (void)w.write("deep"); });
  r.handle("/tree/exact", [](ResponseWriter& w, Request&) { (void)w.write("exact"); });
  return r;
}

TEST(Router, MatchesLikeServeMux) {
  Router r = makeRouter();
  using K = Router::Match::Kind;
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    K kind;
    const char* location;  // redirect target, or the body the handler writes
  };
  const Case cases[] = {
      {"GET", "/a", "", K::Handler, "a"},
      {"GET", "/a/", "", K::Handler, "root"},  // "/" is the catch-all subtree
      {"GET", "/tree/", "", K::Handler, "tree"},
      {"GET", "/tree/x/y", "", K::Handler, "tree"},
      {"GET", "/tree/deep/z", "", K::Handler, "deep"},  // longest pattern wins
      {"GET", "/tree/exact", "", K::Handler, "exact"},
      {"GET", "/tree/exact/", "", K::Handler, "tree"},
      {"GET", "/tree", "q=1", K::Redirect, "/tree/?q=1"},
      {"GET", "/tree/deep", "", K::Redirect, "/tree/deep/"},
      {"GET", "//tree/./x/../y", "k=v&z", K::Redirect, "/tree/y?k=v&z"},
      {"GET", "/a/../tree", "", K::Redirect, "/tree/"},  // cleaned, then the subtree slash
      {"GET", "/x/./", "", K::Redirect, "/x/"},           // trailing slash kept
      {"GET", "/sp ace/../a b", "", K::Redirect, "/a%20b"},
      {"CONNECT", "/tree", "", K::Redirect, "/tree/"},
      {"CONNECT", "//a", "", K::Handler, "root"},  // not cleaned
  };
  // A redirect case checks only the Location. A handler case identifies the chosen handler by the
  // body that follows the blank line ending the headers.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = r.match(c.method, c.path, c.query);
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::Redirect) {
      EXPECT_EQ(m.location, c.location);
    }
    if (c.kind == K::Handler) {
      // For example, "/tree/deep/z" must produce a reply containing "\r\n\r\ndeep".
      EXPECT_NE(serveBytes(r, c.method, c.path).find(std::string("\r\n\r\n") + c.location), std::string::npos);
    }
  }

  // A router with no patterns has no catch-all, so every path is NotFound.
  Router empty;
  EXPECT_EQ(empty.match("GET", "/anything", "").kind, K::NotFound);
}

TEST(Router, RepliesByteForByte) {
  Router r = makeRouter();
  Router empty;
  EXPECT_EQ(serveBytes(empty, "GET", "/nope"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  // Location carries the raw query unchanged, but the HTML body escapes < and >. The escaped body
  // is the 53 bytes counted by Content-Length.
  EXPECT_EQ(serveBytes(r, "GET", "/tree", "a=<b>"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /tree/?a=<b>\r\nDate: X\r\nContent-Length: 53\r\n\r\n"
            "<a href=\"/tree/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
  // A HEAD redirect keeps Content-Type but sends no body and no Content-Length.
  EXPECT_EQ(serveBytes(r, "HEAD", "/tree"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /tree/\r\nDate: X\r\n\r\n");
  // For POST the redirect has no HTML body, so neither Content-Type nor a body is sent, only
  // Content-Length: 0.
  EXPECT_EQ(serveBytes(r, "POST", "/tree"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /tree/\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
  // The handler set no type, so Content-Type is sniffed from the written body and comes after
  // Content-Length.
  EXPECT_EQ(serveBytes(r, "GET", "/a"),
            "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\na");
}

TEST(Router, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"a/b", "/a/b"},   {"/a//b/", "/a/b/"}, {"/../x", "/x"},
      {"/a/./b/..", "/a"}, {"/a/b/../", "/a/"}, {"/.", "/"},       {"/./", "/"},
  };
  // cleanPath roots relative input and collapses repeated slashes. It resolves "." and ".."
  // without going above the root and keeps a trailing slash; empty input becomes "/".
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Reply, SniffsTypeAndSuppressesBodies) {
  EXPECT_STREQ(detail::sniffContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  // A control byte in the data makes it sniff as binary.
  EXPECT_STREQ(detail::sniffContentType(std::string("ab\x01", 3)), "application/octet-stream");
  EXPECT_STREQ(detail::sniffContentType("  <html><body>"), "text/html; charset=utf-8");

  detail::MemorySink out;
  detail::Writer w(out, {}, nullptr);
  w.header().set("Content-Type", "x/y");
  // A 304 carries no body: write reports false, and the header set earlier is dropped from the
  // reply.
  w.writeHeader(304);
  EXPECT_FALSE(w.write("body"));
  w.finish();
  EXPECT_EQ(withoutDate(out.data), "HTTP/1.1 304 Not Modified\r\nDate: X\r\n\r\n");
  // 784111777 Unix seconds are formatted in the fixed GMT form that HTTP dates use.
  EXPECT_EQ(detail::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace tb::http
