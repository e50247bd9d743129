// Header fields, status texts, the small reply helpers and the request body
// front end.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "http/internal.h"

namespace tb::http {

namespace detail {

// ASCII-only folding: only A–Z are lowered, so bytes outside that range must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Splits on commas and trims spaces and tabs from each element, so "keep-alive, Close" holds
// "close". An empty v holds nothing, and an empty element matches only an empty token.
bool hasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (equalFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// 1xx, 204 and 304 must not carry a body. Every other code may, including out-of-range ones.
bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Uses gmtime_r and fixed English names, so the result depends on neither the local time zone nor
// the locale.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Each thread caches the string for the last second it formatted, so calls within the same second
// skip gmtime_r and snprintf.
std::string httpDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = httpDate(now);
    cachedAt = now;
  }
  return cached;
}

namespace {

// Tab, LF, FF, CR and space: the whitespace skipped before the markup signatures.
bool isSpaceForSniff(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML tag at the start (any case), followed by a space or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  // One byte past the signature is required for the terminator. Input letters are raised to upper
  // case to meet the upper-case signatures, so "<html>" matches "<HTML".
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  char next = data[sig.size()];
  return next == ' ' || next == '>';
}

bool startsWith(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

}  // namespace

// The common part of the browsers' sniffing rules: enough for the replies this
// server sends without a Content-Type (plain text or raw bytes).
const char* sniffContentType(std::string_view data) {
  // At most the first 512 bytes decide the type.
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view ws = data;
  while (!ws.empty() && isSpaceForSniff(static_cast<unsigned char>(ws.front()))) ws.remove_prefix(1);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                               "<B", "<BODY", "<BR", "<P", "<!--"};
  // Every markup signature, "<!--" included, must be followed by a space or '>', so "<Body>"
  // matches but "<Bodyx" does not.
  for (auto sig : kHtml)
    if (htmlSig(ws, sig)) return "text/html; charset=utf-8";
  if (startsWith(ws, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(data, std::string_view("PK\x03\x04", 4))) return "application/zip";
  // Any control byte except tab, LF, FF, CR and ESC marks the data as binary. Otherwise, and for
  // empty data, the result is UTF-8 text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace detail

using detail::equalFold;

// Linear scan in insertion order; the first matching name wins.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

// Replaces the first match in place, keeping its position but taking the new spelling of the name.
// Later duplicates are removed, and a new field is appended when none matched.
void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->first.assign(name);
  it->second.assign(value);
  // The scan starts after it, so the field just rewritten is kept.
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

// Unknown codes give an empty string.
std::string statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Removing Content-Length keeps a length set earlier from describing this body, whose size
// differs. A write failure is ignored. If the header was already sent, writeHeader ignores the
// call and these header changes go nowhere.
void error(ResponseWriter& w, std::string_view msg, int status) {
  Headers& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(msg);
  body += '\n';
  (void)w.write(body);
}

void notFound(ResponseWriter& w) { error(w, "404 page not found", 404); }

// A request with no body source, or a zero-length buffer, returns 0 without reaching the body
// source.
Result<size_t> Request::read(char* buf, size_t n) {
  if (!body || n == 0) return size_t{0};
  return body->read(buf, n);
}

// Grows out by at most 32 KiB per step, then trims it to what the read returned. For example, max
// 40000 reads 32768 and then 7232. A zero read ends early, and an error discards the bytes
// gathered so far.
Result<std::string> Request::readUpTo(size_t max) {
  std::string out;
  while (out.size() < max) {
    size_t want = std::min<size_t>(max - out.size(), 32 << 10);
    size_t at = out.size();
    out.resize(at + want);
    auto n = read(out.data() + at, want);
    if (!n) return std::unexpected(n.error());
    out.resize(at + *n);
    if (*n == 0) break;
  }
  return out;
}

// Has no effect on a request without a body source.
void Request::limitBody(int64_t n) {
  if (body) body->limit(n);
}

}  // namespace tb::http
