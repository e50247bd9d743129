// Load generator and server for the distribution endpoints.
//
//   tb_dist_bench prepare <dir> [chunks=64] [installerMiB=200]
//   tb_dist_bench serve <dir>                 prints the port, serves until killed
//   tb_dist_bench chunks <dir> <port> <connections> <seconds> [server-pid]
//   tb_dist_bench installer <dir> <port> <downloads> [server-pid]
//   tb_dist_bench hash [MiB=512]              single-core SHA-256 of 1 MiB buffers
//
// The chunk client binds connection i to 127.0.0.(2+i) so the per-address budget
// never caps the run; every connection is keep-alive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "distribution/installer_cache.h"
#include "distribution/site_relay.h"
#include "http/http.h"
#include "peer_http/layers.h"

namespace {

using namespace tb;
using Clock = std::chrono::steady_clock;

// The same key goes into the server's config and into every HMAC the clients compute.
constexpr const char* kKey = "bench-key";
constexpr const char* kHost = "bench-relay";
constexpr const char* kArtifact = "5b0c2f4e-9a1d-4c3b-8e7f-6a5b4c3d2e1f";
constexpr const char* kTransfer = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kInstaller = "agent-linux-amd64.deb";

// Only APIKey and Hostname are set. kHost is also the host name that every client signature and
// grant starts with.
config::Config benchConfig() {
  config::Config c;
  c.APIKey = kKey;
  c.Hostname = kHost;
  return c;
}

std::string chunkDir(const std::string& dir) { return dir + "/site-relay/chunks/" + kArtifact; }

// Writes chunk files, the artifact manifest, a relay lease and an installer cache under dir,
// returning 1 on the first failed manifest or chunk write. The generator is seeded with 42, so the
// same arguments always produce the same bytes.
int prepare(const std::string& dir, int chunks, int installerMiB) {
  std::filesystem::create_directories(chunkDir(dir));
  std::filesystem::create_directories(dir + "/cache");
  std::mt19937_64 rng(42);
  std::string buf(1 << 20, '\0');
  std::vector<std::string> digests;
  std::string whole;
  for (int i = 0; i < chunks; i++) {
    // Fills the 1 MiB buffer eight random bytes at a time, so each chunk is exactly 1 MiB.
    for (size_t k = 0; k < buf.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&buf[k], &v, 8);
    }
    char name[32];
    // Names are zero-padded, such as 00000007.chunk, so chunk files sort by index.
    std::snprintf(name, sizeof name, "/%08d.chunk", i);
    if (!fs::writeFileAtomic(chunkDir(dir) + name, buf, 0644)) return 1;
    digests.push_back(crypto::sha256Hex(buf));
    // content_sha256 is the SHA-256 of the concatenated hex digests, not of the chunk bytes. With
    // 64 chunks, that input is 64 × 64 = 4,096 characters.
    whole += digests.back();
  }
  // The manifest and the lease both stay valid for a day past preparation.
  const int64_t far = unixNow() + 86400;
  json::Writer m;
  m.beginObject().key("artifact_uuid").value(kArtifact).key("content_sha256").value(crypto::sha256Hex(whole));
  m.key("chunk_count").value(chunks).key("chunk_sha256").stringList(digests);
  m.key("expires_at").value(far).key("cached_at").value("bench").endObject();
  if (!fs::writeFileAtomic(chunkDir(dir) + "/manifest.json", m.str(), 0644)) return 1;
  json::Writer lease;
  lease.beginObject().key("enabled").value(true).key("lease_expires_at").value(formatRFC3339UTC(far)).endObject();
  if (!fs::writeFileAtomic(dir + "/site-relay/config.json", lease.str(), 0644)) return 1;

  // The installer, written in 1 MiB pieces.
  FILE* f = std::fopen((dir + "/cache/" + kInstaller + ".1.0.bin").c_str(), "wb");
  if (!f) return 1;
  for (int i = 0; i < installerMiB; i++) {
    for (size_t k = 0; k < buf.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&buf[k], &v, 8);
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
  }
  std::fclose(f);
  json::Writer cm;
  cm.beginObject().key("cached_version").value("1.0").key("platforms").beginObject().key(kInstaller).beginObject();
  // The size in bytes is installerMiB × 2^20, so 200 gives 209,715,200.
  cm.key("sha256").value(std::string(64, 'a')).key("size").value(int64_t(installerMiB) << 20).endObject();
  cm.endObject().endObject();
  if (!fs::writeFileAtomic(dir + "/cache/manifest.json", cm.str(), 0644)) return 1;
  return 0;
}

// TB_INSTALL_DIR is set first so the handlers read the files prepare wrote. Each route is wrapped
// with withRecover outermost, then validationMiddleware, then its rate limiter, then the handler.
int serve(const std::string& dir) {
  ::setenv("TB_INSTALL_DIR", dir.c_str(), 1);
  using namespace tb::peer;
  auto router = std::make_shared<http::Router>();
  auto cfg = benchConfig();
  router->handle("/cached-installer/", withRecover(validationMiddleware(rateLimitMiddleware(dist::handleCachedInstaller(cfg)))));
  router->handle("/site-relay/artifacts/",
                 withRecover(validationMiddleware(dist::siteRelayRateLimitMiddleware(dist::handleSiteRelayArtifact(cfg)))));
  // Port 0 lets the kernel choose. The chosen port is printed and flushed at once, so a script
  // reading the pipe can start clients before serve blocks.
  auto fd = http::listenTCP("127.0.0.1:0");
  if (!fd) {
    std::fprintf(stderr, "%s\n", fd.error().message.c_str());
    return 1;
  }
  std::printf("%d\n", http::boundPort(*fd));
  std::fflush(stdout);
  http::Server server(router);
  auto st = server.serve(*fd);
  return st ? 0 : 1;
}

// CPU seconds (user + system) a process has used so far; the machine may be
// shared, so throughput per CPU second is reported beside the wall figure.
double processCpuSeconds(int pid) {
  if (pid <= 0) return 0;
  auto stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The command name in parentheses may contain spaces, so parsing starts two characters past the
  // last ')', where the state field begins.
  auto fields = splitFields(stat->substr(stat->rfind(')') + 2));
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Measures CPU time of the calling thread only, in seconds, which suits the single-threaded hash
// loop.
double threadCpuNow() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- a minimal keep-alive client ---------------------------------------------

int dial(int port, const std::string& source) {
  // Binds to the given loopback source before connecting, so the server sees that address as the
  // caller. A bind or connect failure ends the whole process, and TCP_NODELAY sends each small
  // request at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Conn {
  int fd;
  // A 256 KiB receive buffer, in which [pos, have) holds bytes read but not yet consumed.
  std::vector<char> buf = std::vector<char>(256 << 10);
  size_t have = 0, pos = 0;

  bool sendAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    // Rewinds to the start when everything is consumed. When the buffer is full, it moves the
    // unread tail to the front to make room.
    if (pos == have) pos = have = 0;
    if (have == buf.size()) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    // A return of zero (peer closed) or an error both report failure.
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
    return true;
  }
  // Reads one reply; returns the status and the body length (body discarded).
  std::pair<int, int64_t> reply() {
    std::string_view head;
    for (;;) {
      std::string_view v(buf.data() + pos, have - pos);
      size_t e = v.find("\r\n\r\n");
      if (e != std::string_view::npos) {
        head = v.substr(0, e + 4);
        break;
      }
      if (!fill()) return {0, 0};
    }
    // The three status digits follow "HTTP/1.1 " at offset 9. The header copy is lowercased so the
    // Content-Length search ignores case, and 17 is the length of "\r\ncontent-length:".
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    int64_t len = 0;
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) len = std::atoll(lower.c_str() + cl + 17);
    pos += head.size();
    // The body is skipped by advancing pos and refilling as needed. A reply without Content-Length
    // counts as an empty body, and a connection that ends early yields {0, 0}.
    int64_t left = len;
    while (left > 0) {
      if (pos == have && !fill()) return {0, 0};
      size_t take = std::min<size_t>(have - pos, static_cast<size_t>(left));
      pos += take;
      left -= static_cast<int64_t>(take);
    }
    return {status, len};
  }
};

struct Proofs {
  std::vector<std::string> requests;  // one prepared request per chunk index
};

// Prepares one GET per chunk from the manifest. All requests share one grant, an HMAC over the
// transfer's canonical form that expires 3000 seconds ahead, while each signature covers host,
// timestamp, artifact and chunk index. The timestamp is taken once, so the same requests are
// reused for the whole run.
Proofs chunkRequests(const std::string& dir) {
  auto data = fs::readFile(chunkDir(dir) + "/manifest.json");
  std::string content;
  int64_t count = 0;
  (void)json::decode(*data, {json::field("content_sha256", &content), json::field("chunk_count", &count)});
  const int64_t ts = unixNow();
  const int64_t expiry = ts + 3000;
  std::string canonical = dist::siteRelayTransferCanonical(kTransfer, kArtifact, kHost, "bench-peer", count, content, expiry);
  std::string grant = hexEncode(crypto::hmacSha256(kKey, canonical));
  Proofs p;
  for (int64_t i = 0; i < count; i++) {
    std::string sig = crypto::hmacHex(kKey, std::string(kHost) + "|" + std::to_string(ts) + "|" + kArtifact + "|" + std::to_string(i));
    std::string r = "GET /site-relay/artifacts/" + std::string(kArtifact) + "/chunks/" + std::to_string(i) +
                    " HTTP/1.1\r\nHost: relay\r\nX-TB-Timestamp: " + std::to_string(ts) + "\r\nX-TB-Signature: " + sig +
                    "\r\nX-TB-Transfer-ID: " + kTransfer + "\r\nX-TB-Target: bench-peer\r\nX-TB-Artifact-SHA256: " + content +
                    "\r\nX-TB-Chunk-Count: " + std::to_string(count) + "\r\nX-TB-Grant-Expiry: " + std::to_string(expiry) +
                    "\r\nX-TB-Transfer-Grant: " + grant + "\r\n\r\n";
    p.requests.push_back(std::move(r));
  }
  return p;
}

// Source addresses 127.10.1.1 and up, from a random starting point, so that
// neither one connection nor consecutive runs meet the per-address budget.
std::string nextSource() {
  static std::atomic<uint32_t> next{std::random_device{}() % 1'000'000};
  // n stays below 6,250,000 and maps to 127.(10+n/62500).(1+(n/250)%250).(1+n%250). For example, n
  // = 62751 gives 127.11.2.2.
  uint32_t n = next++ % (250u * 250u * 100u);
  return "127." + std::to_string(10 + n / 62500) + "." + std::to_string(1 + (n / 250) % 250) + "." +
         std::to_string(1 + n % 250);
}

int chunks(const std::string& dir, int port, int conns, double seconds, int serverPid) {
  Proofs p = chunkRequests(dir);
  // After 2000 requests on one address, a thread reconnects from a fresh address.
  constexpr int kRequestsPerAddress = 2000;  // below the 2400-a-minute budget
  std::atomic<int64_t> bytes{0}, requests{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; c++) {
    threads.emplace_back([&, c] {
      Conn conn{dial(port, nextSource())};
      // Thread c starts at chunk c and steps by 7. With the default 64 chunks, 7 and 64 share no
      // factor, so every thread cycles through every chunk.
      size_t i = static_cast<size_t>(c);
      int onAddress = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (++onAddress > kRequestsPerAddress) {
          ::close(conn.fd);
          conn = Conn{dial(port, nextSource())};
          onAddress = 1;
        }
        if (!conn.sendAll(p.requests[i % p.requests.size()])) break;
        auto [status, len] = conn.reply();
        // Any non-200 reply counts as a failure. Status 0 means the connection broke, and it ends
        // that thread.
        if (status != 200) {
          failures++;
          if (status == 0) break;
        } else {
          bytes += len;
          requests++;
        }
        i += 7;
      }
      ::close(conn.fd);
    });
  }
  auto start = Clock::now();
  // Server CPU is sampled around the sleep. Without a pid both samples are 0, and the per-CPU
  // figure prints as 0.
  const double cpu0 = processCpuSeconds(serverPid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = processCpuSeconds(serverPid) - cpu0;
  std::printf("chunks c=%-3d  %8.1f MiB/s  %7.1f req/s  server CPU %5.1f%%  %8.1f MiB per server CPU-second  failures=%lld\n",
              conns, bytes / secs / (1 << 20), requests / secs, 100 * cpu / secs,
              cpu > 0 ? bytes / cpu / (1 << 20) : 0.0, static_cast<long long>(failures.load()));
  // The exit status is non-zero if any request failed.
  return failures > 0 ? 1 : 0;
}

// dir is unused. Each download opens its own connection from 127.0.1.(2+d) and is timed from
// sending the request to the last body byte.
int installer(const std::string& dir, int port, int downloads, int serverPid) {
  (void)dir;
  const double cpu0 = processCpuSeconds(serverPid);
  double total = 0;
  int64_t totalBytes = 0;
  for (int d = 0; d < downloads; d++) {
    // Loopback callers need a scope claim for the file name.
    const int64_t now = unixNow();
    std::string expiry = std::to_string(now + 600);
    // The scope claim is an HMAC over host, file name, target, tier and expiry, matching the
    // X-TB-Scope headers sent below. The signature covers host, timestamp and file name.
    std::string claim = crypto::hmacHex(kKey, std::string(kHost) + "|" + kInstaller + "|bench|same_site|" + expiry);
    std::string sig = crypto::hmacHex(kKey, std::string(kHost) + "|" + std::to_string(now) + "|" + kInstaller);
    std::string req = std::string("GET /cached-installer/") + kInstaller +
                      " HTTP/1.1\r\nHost: relay\r\nX-TB-Scope-Claim: " + claim +
                      "\r\nX-TB-Scope-Target: bench\r\nX-TB-Scope-Tier: same_site\r\nX-TB-Scope-Expiry: " + expiry +
                      "\r\nX-TB-Timestamp: " + std::to_string(now) + "\r\nX-TB-Signature: " + sig + "\r\n\r\n";
    Conn conn{dial(port, "127.0.1." + std::to_string(2 + d))};
    auto start = Clock::now();
    if (!conn.sendAll(req)) return 1;
    auto [status, len] = conn.reply();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(conn.fd);
    if (status != 200) {
      std::fprintf(stderr, "installer download %d: status %d\n", d, status);
      return 1;
    }
    total += secs;
    totalBytes += len;
    std::printf("installer  %lld bytes in %.3f s  %8.1f MiB/s\n", static_cast<long long>(len), secs, len / secs / (1 << 20));
  }
  double cpu = processCpuSeconds(serverPid) - cpu0;
  // The mean rate is total bytes over the summed download times, so time spent connecting between
  // downloads is excluded.
  std::printf("installer mean %8.1f MiB/s, %8.1f MiB per server CPU-second\n", totalBytes / total / (1 << 20),
              cpu > 0 ? totalBytes / cpu / (1 << 20) : 0.0);
  return 0;
}

int hash(int mib) {
  std::string buf(1 << 20, 'h');
  auto start = Clock::now();
  const double cpu0 = threadCpuNow();
  size_t sink = 0;
  // Summing one byte of each digest keeps the hash calls from being optimised away, and printing
  // the sum's parity uses it.
  for (int i = 0; i < mib; i++) sink += static_cast<unsigned char>(crypto::sha256(buf)[0]);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = threadCpuNow() - cpu0;
  std::printf("sha256 1 MiB buffers: %8.1f MiB/s wall, %8.1f MiB per CPU-second (%zu)\n", mib / secs, mib / cpu,
              sink % 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // A missing positional argument takes its default, and atoi gives 0 for non-numeric text.
  auto arg = [&](size_t i, int def) { return a.size() > i ? std::atoi(a[i].c_str()) : def; };
  if (a.size() >= 2 && a[0] == "prepare") return prepare(a[1], arg(2, 64), arg(3, 200));
  if (a.size() >= 2 && a[0] == "serve") return serve(a[1]);
  // The seconds argument is required here, while port and connection count default to 0 and 1.
  if (a.size() >= 5 && a[0] == "chunks") return chunks(a[1], arg(2, 0), arg(3, 1), std::atof(a[4].c_str()), arg(5, 0));
  if (a.size() >= 4 && a[0] == "installer") return installer(a[1], arg(2, 0), arg(3, 1), arg(4, 0));
  if (!a.empty() && a[0] == "hash") return hash(arg(1, 512));
  std::fprintf(stderr, "usage: see the comment at the top of bench/dist_bench.cpp\n");
  return 2;
}
