// The request router: exact and subtree patterns, clean-path and subtree
// redirects, 404 for the rest.
#include <vector>

#include "http/internal.h"

namespace tb::http {

namespace {

// Lexical clean of a rooted path: no "//", ".", or "..", no trailing "/".
std::string cleanRooted(std::string_view p) {
  // For example, "/a/./b/../c//" becomes "/a/c", and ".." at the root is dropped, so "/../x"
  // becomes "/x". The loop runs to i == p.size() so the last segment is seen.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string hexEscapeNonASCII(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Adds a leading slash and keeps a trailing one: "a/b/" becomes "/a/b/". An empty path becomes
// "/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::string np = cleanRooted(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

namespace detail {

// Keeps letters, digits and the listed punctuation, including '/'. Every other byte becomes an
// uppercase %XX, so a space becomes "%20".
std::string escapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// Fails on a truncated or non-hex escape such as "%2" or "%zz". "%2F" decodes to '/'.
std::optional<std::string> unescapePath(std::string_view p) {
  if (p.find('%') == std::string_view::npos) return std::string(p);
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 2 >= p.size()) return std::nullopt;
    if (!isHex(p[i + 1]) || !isHex(p[i + 2])) return std::nullopt;
    out += static_cast<char>(hexVal(p[i + 1]) << 4 | hexVal(p[i + 2]));
    i += 2;
  }
  return out;
}

// The Location header has non-ASCII bytes percent-escaped. The HTML link body is written only for
// GET when the handler had set no Content-Type; HEAD gets the type but no body.
void writeRedirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  Headers& h = w.header();
  bool hadCT = h.has("Content-Type");
  h.set("Location", hexEscapeNonASCII(url));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(code);
  if (!hadCT && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">" + statusText(code) + "</a>.\n\n";
    (void)w.write(body);
  }
}

}  // namespace detail

// Registering a pattern again replaces its handler and keeps its place in the list.
void Router::handle(std::string pattern, Handler h) {
  for (auto& [p, existing] : routes_) {
    if (p == pattern) {
      existing = std::move(h);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(h));
}

namespace {

const Handler* exact(const std::vector<std::pair<std::string, Handler>>& routes, std::string_view path) {
  for (const auto& [p, h] : routes)
    if (p == path) return &h;
  return nullptr;
}

// An exact match wins first. Otherwise the longest pattern ending in '/' that is a prefix is
// chosen: with "/a/" and "/a/b/" registered, "/a/b/c" picks "/a/b/". Null means no route matched.
const Handler* longest(const std::vector<std::pair<std::string, Handler>>& routes, std::string_view path) {
  if (const Handler* h = exact(routes, path)) return h;
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : routes) {
    if (p.empty() || p.back() != '/') continue;
    if (p.size() > bestLen && path.substr(0, p.size()) == p) {
      best = &h;
      bestLen = p.size();
    }
  }
  return best;
}

// "/tree" without a handler of its own, but "/tree/" registered.
bool shouldRedirectToSlash(const std::vector<std::pair<std::string, Handler>>& routes, std::string_view path) {
  if (path.empty() || path.back() == '/') return false;
  if (exact(routes, path)) return false;
  std::string withSlash(path);
  withSlash += '/';
  return exact(routes, withSlash) != nullptr;
}

// Re-attaches the raw query so redirects keep it.
std::string withQuery(std::string url, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    url += '?';
    url.append(rawQuery);
  }
  return url;
}

}  // namespace

// For non-CONNECT methods the subtree redirect is checked first, then a redirect to the cleaned
// path, such as "/a//b" to "/a/b". When the lookup is reached, path already equals its cleaned
// form.
Router::Match Router::match(std::string_view method, std::string_view path, std::string_view rawQuery) const {
  Match m;
  if (method == "CONNECT") {
    // CONNECT targets are not cleaned, but the subtree redirect still applies.
    if (shouldRedirectToSlash(routes_, path)) {
      m.kind = Match::Kind::Redirect;
      m.location = withQuery(detail::escapePath(std::string(path) + "/"), rawQuery);
      return m;
    }
  } else {
    std::string clean = cleanPath(path);
    if (shouldRedirectToSlash(routes_, clean)) {
      m.kind = Match::Kind::Redirect;
      m.location = withQuery(detail::escapePath(clean + "/"), rawQuery);
      return m;
    }
    if (clean != path) {
      m.kind = Match::Kind::Redirect;
      m.location = withQuery(detail::escapePath(clean), rawQuery);
      return m;
    }
  }
  if (const Handler* h = longest(routes_, path)) {
    m.kind = Match::Kind::Handler;
    m.handler = h;
  }
  return m;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  Match m = match(r.method, r.path, r.rawQuery);
  switch (m.kind) {
    case Match::Kind::Handler: (*m.handler)(w, r); break;
    // Redirects are always permanent (301).
    case Match::Kind::Redirect: detail::writeRedirect(w, r, m.location, 301); break;
    case Match::Kind::NotFound: notFound(w); break;
  }
}

}  // namespace tb::http
