/*
 * Implements a libcurl client that picks its proxy from the environment itself, follows redirects
 * itself under one deadline, and caps the reply body. Client::send loops over hops. Each hop calls
 * Impl::perform, which resets and configures the single easy handle, gathers the final header
 * block through onHeader and the body through onBody, and returns a Hop. send then decides whether
 * to follow, and with which method and URL. proxyForURL combines parseUrl with noProxyMatches.
 * Failures read as `Op "URL": cause`.
 */
#include "rescue/controller_client.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "base/net.h"
#include "base/text.h"
#include "config/version.h"

namespace tb::rescue {
namespace {

// curl_global_init runs once per process, from the first Client constructor and before any easy
// handle is created.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- URL pieces ---------------------------------------------------------------

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
};

// Returns nullopt when libcurl cannot parse the URL or gives no scheme or host.
std::optional<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse; proxyForURL then gives a proxy only to http
  // and https.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host) {
      UrlParts p;
      p.scheme = toLowerAscii(scheme);
      p.host = toLowerAscii(host);
      // Brackets are stripped so "[::1]" parses as an IP, and any "%zone" suffix is dropped.
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
      if (auto z = p.host.find('%'); z != std::string::npos) p.host.resize(z);
      p.port = port ? port : "";
      out = std::move(p);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// ---- Proxy selection ------------------------------------------------------------

bool cidrContains(const net::IP& base, int bits, bool v4, const net::IP& ip) {
  std::array<uint8_t, 16> a = base.b, b = ip.b;
  int total = bits;
  if (v4) {
    if (!ip.to4()) return false;
    total += 96;
  }
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    uint8_t mask = total >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - total));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// True when NO_PROXY exempts host:port. host is lower case, without brackets.
bool noProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
  // The host is parsed once; a host that is not an IP can only match name entries.
  auto ip = net::parseIP(host);
  for (const auto& raw : split(noProxy, ',')) {
    std::string p = toLowerAscii(trimSpace(raw));
    if (p.empty()) continue;
    // "*" exempts every host.
    if (p == "*") return true;
    // CIDR block.
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto base = net::parseIP(std::string_view(p).substr(0, slash));
      auto bits = parseInt64(std::string_view(p).substr(slash + 1));
      if (base && bits) {
        // A block counts as IPv4 only if its base converts to IPv4 and its text has no ':', so a
        // mapped IPv6 base keeps 128 bits.
        bool v4 = base->to4().has_value() && p.find(':') == std::string::npos;
        int64_t maxBits = v4 ? 32 : 128;
        if (*bits >= 0 && *bits <= maxBits && ip && cidrContains(*base, static_cast<int>(*bits), v4, *ip)) return true;
        // A well-formed block that does not contain the host moves to the next entry; a bad prefix
        // length falls through to the host-name rules.
        if (*bits >= 0 && *bits <= maxBits) continue;
      }
    }
    std::string phost = p, pport;
    // "ctl.example:443" splits into host ctl.example and port 443; an entry like ":443" with no
    // host is skipped.
    if (auto hp = net::splitHostPort(p)) {
      phost = hp->first;
      pport = hp->second;
      if (phost.empty()) continue;
    }
    if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    // An IP entry matches only the same IP, and only the given port when it has one; it never
    // matches by suffix.
    if (auto pip = net::parseIP(phost)) {
      if (ip && *pip == *ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    // "*.x" becomes ".x", which matches subdomains only.
    if (startsWith(phost, "*.")) phost = phost.substr(1);
    bool matchHost = false;
    // An entry without a leading dot matches the host itself and its subdomains. Example:
    // "ctl.example" becomes ".ctl.example", which matches a.ctl.example and ctl.example but not
    // xctl.example.
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    if (endsWith(host, phost) || (matchHost && host == std::string_view(phost).substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

std::optional<std::string> getenvOpt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// ---- Transfers -----------------------------------------------------------------

struct Hop {
  // True only when a complete non-1xx header block arrived and libcurl reported a nonzero status.
  bool gotHeaders = false;
  int status = 0;
  std::string location;     // raw Location header of the final header block
  // Taken from CURLINFO_REDIRECT_URL; it is empty when libcurl could not resolve the Location.
  std::string redirectURL;  // Location resolved against the request URL
  Reply reply;
  // When headers were received, transfer errors go to reply.readError instead.
  std::string failure;      // set when no reply was received
};

struct Sink {
  std::string* body;
  size_t max;
  bool* truncated;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* s = static_cast<Sink*>(userp);
  size_t len = size * n;
  size_t room = s->max - std::min(s->max, s->body->size());
  // Example: a 4096 cap with 4000 bytes held and a 200-byte chunk gives room 96. Those 96 bytes
  // are kept and the short return aborts the transfer with CURLE_WRITE_ERROR, which perform does
  // not treat as a failure. A body that exactly fills the cap is not truncated.
  if (len > room) {
    s->body->append(data, room);
    *s->truncated = true;
    return 0;  // ends the transfer
  }
  s->body->append(data, len);
  return len;
}

struct HeaderState {
  bool done = false;
  bool informational = false;
  std::string location;
};

// libcurl passes one header line per call, for every response in the hop, including 1xx responses.
size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* h = static_cast<HeaderState*>(userp);
  std::string_view line(data, size * n);
  // A status line starts a new block, so only the Location of the last block survives.
  if (startsWith(line, "HTTP/")) {
    h->done = false;
    h->location.clear();
    auto fields = splitFields(line);
    h->informational = fields.size() >= 2 && !fields[1].empty() && fields[1][0] == '1';
  } else if (trimChars(line, "\r\n").empty()) {
    if (!h->informational) h->done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (toLowerAscii(trimSpace(line.substr(0, colon))) == "location")
      h->location = std::string(trimSpace(trimChars(line.substr(colon + 1), "\r\n")));
  }
  return size * n;
}

// "POST" becomes "Post", the prefix form used in error messages.
std::string goOpName(std::string_view method) {
  std::string op = toLowerAscii(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

}  // namespace

// Returns "" for a direct connection: a non-http(s) or unparsable URL, no proxy set, a localhost
// or loopback host, or a NO_PROXY match.
std::string proxyForURL(const std::string& url, const std::function<std::optional<std::string>(const char*)>& envFn) {
  auto env = [&](const char* upper, const char* lower) -> std::string {
    auto get = envFn ? envFn : getenvOpt;
    // The upper-case name wins, and an empty value counts as unset.
    if (auto v = get(upper); v && !v->empty()) return *v;
    if (auto v = get(lower); v && !v->empty()) return *v;
    return "";
  };
  auto u = parseUrl(url);
  if (!u) return "";
  std::string proxy;
  // An https URL never uses HTTP_PROXY, and an http URL never uses HTTPS_PROXY.
  if (u->scheme == "https") proxy = env("HTTPS_PROXY", "https_proxy");
  else if (u->scheme == "http") proxy = env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  // A proxy given without a scheme is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  if (u->host == "localhost") return "";
  if (auto ip = net::parseIP(u->host); ip && ip->isLoopback()) return "";
  if (noProxyMatches(env("NO_PROXY", "no_proxy"), u->host, u->port)) return "";
  return proxy;
}

// One easy handle serves every hop and request, which is what lets its connection cache be reused.
struct Client::Impl {
  ClientOptions opts;
  CURL* h = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Hop perform(const std::string& method, const std::string& url, const HeaderList& headers, std::string_view body,
              bool sendBody, size_t maxBody, std::chrono::milliseconds remaining) {
    Hop hop;
    // The reset clears all options left from the previous hop, so every option below must be set
    // again each time.
    curl_easy_reset(h);  // keeps the connection cache
    errbuf[0] = 0;
    HeaderState hs;
    Sink sink{&hop.reply.body, maxBody, &hop.reply.truncated};
    std::string proxy = proxyForURL(url);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The value is kept at 1 ms or more, because 0 would mean no time limit to libcurl.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining.count())));
    // Redirects are left to send, so it can apply the guard and its method rules.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = direct; libcurl's own env lookup stays off
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hs);
    std::string ua = std::string("tb-recover/") + Version;
    curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());

    curl_slist* list = nullptr;
    // Empty "Accept:" and "Expect:" entries remove libcurl's defaults; without Expect there is no
    // 100-continue round trip.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    // The caller's headers go on every hop, redirected ones included.
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // POST always sets its fields, empty when no body is sent. Other methods attach a body only
      // while sendBody holds. body must stay valid until the transfer ends.
      if (method == "POST" || sendBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sendBody ? body.size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, sendBody ? body.data() : "");
      }
      // POSTFIELDS would otherwise send POST, so any method other than POST is named explicitly.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    hop.status = static_cast<int>(code);
    hop.reply.status = hop.status;
    // A transfer cut off mid-headers leaves done false, so it counts as no reply.
    hop.gotHeaders = hs.done && code > 0;
    hop.location = hs.location;
    // libcurl reports this even with redirect following off.
    if (char* r = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &r) == CURLE_OK && r) hop.redirectURL = r;

    // The write error caused by the body cap is not a failure.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.reply.truncated)) {
      std::string msg = errbuf[0] ? std::string(trimChars(errbuf, "\r\n")) : curl_easy_strerror(rc);
      // After headers, the error is attached to a reply that is still returned; before headers, it
      // becomes the hop's failure.
      if (hop.gotHeaders) hop.reply.readError = Error(msg);
      else hop.failure = msg;
    }
    return hop;
  }
};

// globalInit must precede curl_easy_init. A null handle is not an error here; send reports it.
Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(opts);
  impl_->h = curl_easy_init();
}

Client::~Client() {
  if (impl_ && impl_->h) curl_easy_cleanup(impl_->h);
}

Result<Reply> Client::send(std::string_view method, const std::string& url, const HeaderList& headers,
                           std::string_view body, size_t maxBody) {
  const std::string op = goOpName(method);
  auto uerr = [&](const std::string& u, const std::string& msg) { return failf("{} {}: {}", op, quoteGo(u), msg); };
  if (!impl_->h) return uerr(url, "could not create a transfer handle");

  // One deadline covers all hops; each hop gets only the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + impl_->opts.timeout;
  std::string curMethod(method), curURL = url;
  bool sendBody = true;
  int redirects = 0;
  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Example: with a 300 ms limit and hops that have used it all, no further hop is started.
    if (remaining.count() <= 0) return uerr(curURL, "request time limit exceeded");
    Hop hop = impl_->perform(curMethod, curURL, headers, body, sendBody, maxBody, remaining);
    if (!hop.gotHeaders) return uerr(curURL, hop.failure.empty() ? "no reply" : hop.failure);

    const int s = hop.status;
    // A 3xx without a Location is returned to the caller as an ordinary reply.
    const bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !hop.location.empty();
    if (!redirect) return std::move(hop.reply);

    if (hop.redirectURL.empty()) return uerr(curURL, "failed to parse Location header " + quoteGo(hop.location));
    // With a guard there is no count limit, and its error message is reported against the raw
    // Location.
    if (impl_->opts.redirectGuard) {
      if (auto ok = impl_->opts.redirectGuard(hop.redirectURL); !ok) return uerr(hop.location, ok.error().message);
    } else if (++redirects >= 10) {
      return uerr(hop.location, "stopped after 10 redirects");
    }
    // 301/302/303 turn any method except GET and HEAD into GET and drop the body; 307 and 308
    // repeat the request unchanged.
    if (s == 301 || s == 302 || s == 303) {
      if (curMethod != "GET" && curMethod != "HEAD") curMethod = "GET";
      sendBody = false;
    }
    curURL = hop.redirectURL;
  }
}

}  // namespace tb::rescue
