/*
 * Wraps one libcurl easy handle per Client and runs blocking requests through it. request resets
 * the handle, sets its options and points both callbacks at a Transfer on its stack. onHeader
 * fills the Reply's status and headers, and onBody either streams a 200 body to the caller's sink
 * or collects the body in memory up to maxBody. Flags the callbacks set are checked after
 * curl_easy_perform to give a specific error. baseURL and describe turn user input into URLs and
 * replies into error text.
 */
#include "peer/client.h"

#include <curl/curl.h>

#include <mutex>

#include "base/text.h"

namespace tbpeer {

namespace {

// curl_global_init runs once per process, when the first Client is constructed.
std::once_flag gInit;

struct Transfer {
  Reply* reply;
  const RequestOptions* opts;
  bool tooLarge = false;
  bool sinkFailed = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl passes one header line at a time, including its line ending, and size * n is its
  // length.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (tb::startsWith(line, "HTTP/")) {
    t->reply->headers.clear();  // a new response (after 100 Continue, say)
    auto parts = tb::splitFields(line);
    // The status comes from the second field, e.g. "HTTP/1.1 404 Not Found" gives 404.
    if (parts.size() >= 2) t->reply->status = std::strtol(parts[1].c_str(), nullptr, 10);
    return size * n;
  }
  // Lines without a colon, such as the blank line that closes the headers, are skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->reply->headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(tb::trimChars(line.substr(colon + 1), " \t")));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  // The status is already known here because headers arrive before the body. A body with any
  // status other than 200 goes to memory.
  if (t->opts->sink && t->reply->status == 200) {
    if (!t->opts->sink(chunk)) {
      t->sinkFailed = true;
      // Returning fewer bytes than were given makes libcurl abort the transfer.
      return 0;
    }
    return chunk.size();
  }
  // The cap counts only bytes kept in memory. Bytes streamed to a sink are not limited here.
  if (t->reply->body.size() + chunk.size() > t->opts->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->reply->body.append(chunk);
  return chunk.size();
}

}  // namespace

std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (tb::toLowerAscii(k) == tb::toLowerAscii(name)) return v;
  return "";
}

Client::Client() {
  std::call_once(gInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

tb::Result<Reply> Client::request(const std::string& method, const std::string& url, const HeaderList& headers,
                                  std::string_view body, const RequestOptions& opts) {
  CURL* h = static_cast<CURL*>(curl_);
  if (!h) return tb::fail("curl initialisation failed");
  // Resetting clears options left by an earlier request, while the handle's open connections stay
  // available for reuse.
  curl_easy_reset(h);
  Reply reply;
  Transfer t{&reply, &opts};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip for small bodies
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // peers are on the LAN, never behind a proxy
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, opts.timeoutSeconds);
  // A limit of 1 byte per second over stallSeconds aborts a transfer that has stalled. A value of
  // 0 skips this check.
  if (opts.stallSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, opts.stallSeconds);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl does not copy POSTFIELDS, so body must stay valid until curl_easy_perform returns.
    // As a parameter of this call, it does.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  // The callback flags are checked before rc, because an aborted write also makes rc an error and
  // would hide the cause.
  if (t.tooLarge) return tb::failf("GET {}: reply larger than {} bytes", url, opts.maxBody);
  if (t.sinkFailed) return tb::failf("{} {}: writing the received bytes failed", method, url);
  if (rc != CURLE_OK)
    return tb::failf("{} {}: {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return reply;
}

std::string baseURL(const std::string& server, int defaultPort) {
  std::string s = server;
  if (tb::startsWith(s, "http://")) s = s.substr(7);
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::string port = std::to_string(defaultPort);
  if (!s.empty() && s.front() == '[') {  // [v6] or [v6]:port
    auto close = s.find(']');
    // A bracketed address keeps its own port only when a colon directly follows ']'.
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') return "http://" + s;
    return "http://" + s + ":" + port;
  }
  auto colons = std::count(s.begin(), s.end(), ':');
  if (colons > 1) return "http://[" + s + "]:" + port;  // bare IPv6
  if (colons == 1) return "http://" + s;
  return "http://" + s + ":" + port;
}

std::string describe(const Reply& r) {
  std::string body(tb::trimSpace(r.body));
  // Bodies over 300 bytes are cut to 300 and marked with "...".
  if (body.size() > 300) body = body.substr(0, 300) + "...";
  return "HTTP " + std::to_string(r.status) + (body.empty() ? "" : ": " + body);
}

}  // namespace tbpeer
