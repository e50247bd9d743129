// fetch-installer and fetch-artifact: a peer downloading from a host's installer
// cache or from the site relay, verifying every byte before it keeps the file.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "authz/locality.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/text.h"
#include "distribution/site_relay.h"
#include "peer/commands.h"

namespace tbpeer {

namespace {

class Sha256 {
 public:
  // Allocates the OpenSSL digest context and starts SHA-256 at once, so update can be called
  // directly after construction; the destructor frees the context.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  // Finalizes the digest into 32 bytes and hex-encodes them, so call it only once, after the last
  // update. For example, an empty input yields the well-known e3b0c442… digest.
  std::string hex() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return tb::hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The destination is written under a temporary name beside it and renamed over
// it only once everything is verified; a failed or interrupted fetch leaves the
// old file (or none) and no partial one.
class AtomicOutput {
 public:
  // The temporary name adds ".part." and the process id, so two fetches from different processes
  // to the same path do not share a temporary file. For example, "a.msi" from pid 812 is written
  // as "a.msi.part.812".
  explicit AtomicOutput(std::string path) : path_(std::move(path)), tmp_(path_ + ".part." + std::to_string(::getpid())) {}
  ~AtomicOutput() {
    if (fd_ >= 0) ::close(fd_);
    // Any exit before commit succeeds removes the temporary file. This includes an early return on
    // a digest mismatch, a refusal or a write error.
    if (!committed_) ::unlink(tmp_.c_str());
  }
  tb::Status open() {
    // O_TRUNC discards leftovers from an earlier run that used the same pid.
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return tb::failErrno("open " + tmp_, errno);
    return {};
  }
  // Loops because write may accept only part of the buffer. It retries on EINTR and gives up on
  // any other error or on a zero-byte write.
  bool write(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  tb::Status commit() {
    // Flushes the data before the rename, so the final name never points at contents that are not
    // yet on disk.
    if (::fsync(fd_) != 0) return tb::failErrno("fsync " + tmp_, errno);
    ::close(fd_);
    fd_ = -1;
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return tb::failErrno("rename " + tmp_, errno);
    // Set right after the rename, because the temporary name no longer exists from this point. A
    // failure to sync the directory below is ignored and still counts as success.
    committed_ = true;
    // Syncing the containing directory makes the rename itself durable.
    int dfd = ::open(tb::path::dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  std::string path_, tmp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Percent-encodes everything but the unreserved characters, so a name reaches
// the server's path exactly (the server decodes it again).
std::string escapePathElement(std::string_view s) {
  // Used to build a two-digit uppercase escape from each byte's high and low nibble.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Keeps only ASCII letters, digits and "-._~". Any other byte is escaped, so "a b/c" becomes
    // "a%20b%2Fc" and cannot add a path segment.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Converts a byte count to mebibytes; 1048576 bytes gives 1.0.
double mib(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Uses the steady clock, so changes to the wall clock do not distort durations or rates.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---- fetch-installer --------------------------------------------------------

int runFetchInstaller(const Args& a) {
  const std::string cmd = "fetch-installer";
  // Each of these must be present, otherwise the command exits with the usage code.
  for (const char* name : {"api-key", "hostname", "name"})
    if (auto v = a.need(name); !v) return fail(cmd, v.error().what(), kExitUsage);
  std::string apiKey = *a.get("api-key"), hostname = *a.get("hostname"), name = *a.get("name");
  auto port = a.intOr("port", kPeerPort);
  if (!port) return fail(cmd, port.error().what(), kExitUsage);
  // Without --out the file is saved under the installer name, relative to the current directory.
  std::string out = a.getOr("out", name);

  std::string ts = std::to_string(tb::unixNow());
  // The signature is an HMAC under the api_key over "hostname|timestamp|name", so it is tied to
  // this one installer and this moment.
  HeaderList headers{{"X-TB-Timestamp", ts}, {"X-TB-Signature", tb::authz::hmacHex(apiKey, hostname + "|" + ts + "|" + name)}};
  // Adds the four scope-claim headers, with the installer name as the scope.
  if (a.flag("scope-claim")) {
    auto claim = scopeClaimFromArgs(a, apiKey, hostname, name);
    if (!claim) return fail(cmd, claim.error().what(), kExitUsage);
    headers.insert(headers.end(), claim->begin(), claim->end());
  }

  // The temporary file is opened before any network traffic, so an unwritable destination fails
  // early.
  AtomicOutput file(out);
  if (auto s = file.open(); !s) return fail(cmd, s.error().what());
  Sha256 digest;
  int64_t received = 0;
  bool writeFailed = false;
  RequestOptions opts;
  opts.timeoutSeconds = 0;  // installers are large: no overall limit, but a stall of 60 s ends it
  // Streams the body: each piece is hashed and written as it arrives, and the installer is never
  // held in memory. After the first write failure the sink returns false.
  opts.sink = [&](std::string_view d) {
    digest.update(d);
    received += static_cast<int64_t>(d.size());
    if (!file.write(d)) writeFailed = true;
    return !writeFailed;
  };
  auto start = std::chrono::steady_clock::now();
  Client client;
  auto reply = client.request("GET", baseURL(a.getOr("server", "127.0.0.1"), static_cast<int>(*port)) +
                                         "/cached-installer/" + escapePathElement(name),
                              headers, {}, opts);
  if (!reply) return fail(cmd, reply.error().what());
  // On refusal the destructor of file removes the partial download.
  if (reply->status != 200) return fail(cmd, "refused: " + describe(*reply));
  // The announced digest is normalized to lowercase before it is checked and compared with the
  // local one.
  std::string expected = tb::toLowerAscii(reply->header("X-TB-SHA256"));
  if (!tb::dist::isHexDigest(expected)) return fail(cmd, "reply carries no valid X-TB-SHA256 digest");
  std::string got = digest.hex();
  // The received bytes stay in the temporary file, which is removed on return, so a mismatched
  // download never reaches the destination name.
  if (got != expected)
    return fail(cmd, "digest mismatch: received bytes hash to " + got + ", the server announced " + expected +
                         "; nothing saved");
  if (auto s = file.commit(); !s) return fail(cmd, s.error().what());
  double secs = secondsSince(start);
  std::printf("saved %s: %lld bytes, sha256 %s, version %s, %.2f s (%.1f MiB/s)\n", out.c_str(),
              static_cast<long long>(received), got.c_str(), reply->header("X-TB-Cached-Version").c_str(), secs,
              secs > 0 ? mib(received) / secs : 0.0);
  return kExitOK;
}

// ---- fetch-artifact ---------------------------------------------------------

struct Grant {
  // The transfer grant and the values it is bound to; all of them are sent with each chunk
  // request.
  std::string transferID, target, grant;
  int64_t expiry = 0;
};

// Everything fetchChunk needs, shared read-only by all worker threads.
struct ArtifactJob {
  std::string base, apiKey, hostname, artifact, sha256;
  int64_t chunks = 0;
  Grant grant;
  // Retries are further attempts after the first, so a chunk is tried at most retries+1 times.
  int retries = 3;
};

// One chunk, verified against the digest the relay announces for it.
tb::Result<std::string> fetchChunk(Client& client, const ArtifactJob& job, int64_t index, bool* permanent) {
  // Each chunk request is signed freshly over "hostname|ts|artifact|index", so a signature fits
  // only one chunk.
  std::string ts = std::to_string(tb::unixNow());
  std::string idx = std::to_string(index);
  HeaderList headers{
      {"X-TB-Timestamp", ts},
      {"X-TB-Signature", tb::authz::hmacHex(job.apiKey, job.hostname + "|" + ts + "|" + job.artifact + "|" + idx)},
      {"X-TB-Transfer-ID", job.grant.transferID},
      {"X-TB-Target", job.grant.target},
      {"X-TB-Artifact-SHA256", job.sha256},
      {"X-TB-Chunk-Count", std::to_string(job.chunks)},
      {"X-TB-Grant-Expiry", std::to_string(job.grant.expiry)},
      {"X-TB-Transfer-Grant", job.grant.grant},
  };
  RequestOptions opts;
  opts.timeoutSeconds = 120;
  opts.maxBody = static_cast<size_t>(tb::dist::kMaxChunkBytes) + 1;
  // The artifact is placed in the path unescaped; runFetchArtifact accepts only values that pass
  // isArtifactIdentifier.
  auto reply = client.request("GET", job.base + "/site-relay/artifacts/" + job.artifact + "/chunks/" + idx, headers, {}, opts);
  *permanent = false;
  if (!reply) return tb::fail(reply.error());
  if (reply->status != 200) {
    // A bad path, a refused grant, a missing artifact or an inactive lease will
    // not change by asking again.
    long s = reply->status;
    *permanent = s == 400 || s == 403 || s == 404 || s == 405 || s == 503;
    return tb::failf("chunk {}: {}", index, describe(*reply));
  }
  // The relay must confirm the same artifact digest that the grant names. A different one will not
  // change by retrying, so the failure is permanent.
  if (tb::toLowerAscii(reply->header("X-TB-Artifact-SHA256")) != job.sha256) {
    *permanent = true;
    return tb::failf("chunk {}: the relay serves another artifact (X-TB-Artifact-SHA256 {})", index,
                     reply->header("X-TB-Artifact-SHA256"));
  }
  std::string want = tb::toLowerAscii(reply->header("X-TB-Chunk-SHA256"));
  // An empty body is rejected before hashing and stays retryable.
  if (reply->body.empty()) return tb::failf("chunk {}: empty reply", index);
  std::string got = tb::crypto::sha256Hex(reply->body);
  // A digest mismatch stays retryable, since a corrupted transfer may succeed on the next attempt.
  if (got != want) return tb::failf("chunk {}: digest mismatch (got {}, announced {})", index, got, want);
  return std::move(reply->body);
}

class Progress {
 public:
  // The total must be positive; runFetchArtifact guarantees this by rejecting chunk counts of zero
  // or less.
  Progress(int64_t total, bool tty) : total_(total), tty_(tty), start_(std::chrono::steady_clock::now()) {}
  // Reports the writer's progress: index is the chunk just appended, done is how many are
  // appended, and bytes is the total written. The rate is measured from construction.
  void chunkDone(int64_t index, int64_t done, int64_t bytes) {
    double secs = secondsSince(start_);
    double rate = secs > 0 ? mib(bytes) / secs : 0;
    if (tty_) {
      constexpr int kWidth = 30;
      // For example, 10 of 40 chunks gives 30*10/40 = 7 filled cells out of 30.
      int filled = static_cast<int>(kWidth * done / total_);
      std::fprintf(stderr, "\r[%s%s] %lld/%lld chunks  %.1f MiB  %.1f MiB/s ", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, '.').c_str(), static_cast<long long>(done),
                   static_cast<long long>(total_), mib(bytes), rate);
      // The bar redraws its line with \r, so a newline is added only after the last chunk.
      if (done == total_) std::fputc('\n', stderr);
    } else {
      std::fprintf(stderr, "chunk %lld verified (%lld/%lld, %.1f MiB)\n", static_cast<long long>(index),
                   static_cast<long long>(done), static_cast<long long>(total_), mib(bytes));
    }
  }
  void retry(const std::string& why, int attempt) {
    // Ends the bar line first, so the retry message does not overwrite it.
    if (tty_) std::fputc('\n', stderr);
    std::fprintf(stderr, "retrying (attempt %d): %s\n", attempt + 1, why.c_str());
  }

 private:
  int64_t total_;
  bool tty_;
  std::chrono::steady_clock::time_point start_;
};

int runFetchArtifact(const Args& a) {
  const std::string cmd = "fetch-artifact";
  for (const char* name : {"api-key", "hostname", "artifact", "sha256", "out"})
    if (auto v = a.need(name); !v) return fail(cmd, v.error().what(), kExitUsage);
  ArtifactJob job;
  job.apiKey = *a.get("api-key");
  job.hostname = *a.get("hostname");
  job.artifact = *a.get("artifact");
  // Lowercased before validation, so uppercase hex input is accepted and compares equal to the
  // relay's digests.
  job.sha256 = tb::toLowerAscii(*a.get("sha256"));
  if (!tb::dist::isArtifactIdentifier(job.artifact)) return fail(cmd, "--artifact must be a UUID", kExitUsage);
  if (!tb::dist::isHexDigest(job.sha256)) return fail(cmd, "--sha256 must be 64 hexadecimal digits", kExitUsage);
  auto chunks = a.needInt("chunks");
  if (!chunks) return fail(cmd, chunks.error().what(), kExitUsage);
  if (*chunks <= 0) return fail(cmd, "--chunks must be positive", kExitUsage);
  job.chunks = *chunks;
  auto port = a.intOr("port", kPeerPort);
  auto parallel = a.intOr("parallel", 4);
  auto retries = a.intOr("retries", 3);
  if (!port || !parallel || !retries) return fail(cmd, "--port, --parallel and --retries take integers", kExitUsage);
  // The read-ahead window is twice this value, so the range bounds both the thread count and the
  // memory used.
  if (*parallel < 1 || *parallel > 64) return fail(cmd, "--parallel must lie between 1 and 64", kExitUsage);
  if (*retries < 0) return fail(cmd, "--retries must not be negative", kExitUsage);
  job.retries = static_cast<int>(*retries);
  job.base = baseURL(a.getOr("server", "127.0.0.1"), static_cast<int>(*port));

  // The transfer grant: given by the controller, or made here with the api_key.
  job.grant.transferID = a.getOr("transfer-id", randomUUID());
  job.grant.target = a.getOr("target", "tb-peer");
  if (auto g = a.get("grant")) {
    auto e = a.needInt("grant-expiry");
    if (!e) return fail(cmd, "--grant needs --grant-expiry and --transfer-id", kExitUsage);
    if (!a.get("transfer-id")) return fail(cmd, "--grant needs --transfer-id", kExitUsage);
    job.grant.grant = *g;
    job.grant.expiry = *e;
  } else {
    auto in = a.intOr("grant-expires-in", 900);
    if (!in) return fail(cmd, in.error().what(), kExitUsage);
    // An expiry offset of 0 makes a grant that expires at the moment it is made.
    if (*in < 0 || *in > tb::dist::kGrantMaxLifetimeSeconds)
      return fail(cmd, "--grant-expires-in must lie between 0 and 3600", kExitUsage);
    job.grant.expiry = tb::unixNow() + *in;
    // The grant is an HMAC under the api_key over the relay's canonical transfer text. That text
    // covers the id, artifact, hostname, target, chunk count, digest and expiry, so changing any
    // header that carries these values invalidates it.
    job.grant.grant = tb::authz::hmacHex(
        job.apiKey, tb::dist::siteRelayTransferCanonical(job.grant.transferID, job.artifact, job.hostname,
                                                         job.grant.target, job.chunks, job.sha256, job.grant.expiry));
  }

  std::string out = *a.get("out");
  AtomicOutput file(out);
  if (auto s = file.open(); !s) return fail(cmd, s.error().what());

  // Workers take chunk indices in order; verified chunks are appended in order,
  // and a worker does not run more than `window` chunks ahead of the writer, so
  // memory stays bounded by about 2 x parallel chunks.
  const int64_t window = 2 * *parallel;
  std::mutex mu;
  std::condition_variable cv;
  // nextIndex is the next chunk to hand out and nextWrite the next chunk to append. All shared
  // state is guarded by mu.
  int64_t nextIndex = 0, nextWrite = 0, bytes = 0;
  // Verified chunks that arrived ahead of nextWrite wait here, keyed by index.
  std::map<int64_t, std::string> ready;
  // Holds the first failure. Once it is non-empty, every worker stops taking work and the file is
  // not committed.
  std::string error;
  Sha256 whole;
  Progress progress(job.chunks, ::isatty(STDERR_FILENO) != 0 && !a.flag("plain"));
  auto start = std::chrono::steady_clock::now();

  auto worker = [&] {
    Client client;
    for (;;) {
      int64_t i;
      {
        std::unique_lock lk(mu);
        // Wakes on a failure, on all chunks being handed out, or on the writer catching up enough
        // to reopen the window.
        cv.wait(lk, [&] { return !error.empty() || nextIndex >= job.chunks || nextIndex < nextWrite + window; });
        if (!error.empty() || nextIndex >= job.chunks) return;
        // The index is claimed under the lock, so each chunk goes to exactly one worker.
        i = nextIndex++;
      }
      // Starts as an error so that got has a value before the first attempt assigns it.
      tb::Result<std::string> got = tb::fail("not fetched");
      for (int attempt = 0;; ++attempt) {
        bool permanent = false;
        got = fetchChunk(client, job, i, &permanent);
        // Stops on success, on a permanent failure, or when the retries are used up.
        if (got || permanent || attempt >= job.retries) break;
        {
          std::lock_guard lk(mu);
          // Another worker has already failed, so retrying this chunk would be wasted.
          if (!error.empty()) return;
          progress.retry(got.error().what(), attempt + 1);
        }
        // Linear backoff: with the default 3 retries the waits are 250, 500 and 750 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * (attempt + 1)));
      }
      std::lock_guard lk(mu);
      if (!got) {
        // Only the first error is kept, since later failures may only be caused by it.
        if (error.empty()) error = got.error().what();
        // Wakes waiting workers so they see the error and exit.
        cv.notify_all();
        return;
      }
      ready.emplace(i, std::move(*got));
      // Appends every consecutive chunk from nextWrite onward. The whole-artifact digest is fed in
      // index order, so it matches the digest of the file's bytes.
      for (auto it = ready.find(nextWrite); it != ready.end(); it = ready.find(nextWrite)) {
        whole.update(it->second);
        if (!file.write(it->second)) {
          error = "writing " + out + " failed";
          // Leaves the chunk in ready and nextWrite unchanged. The notify below lets the other
          // workers see the error.
          break;
        }
        bytes += static_cast<int64_t>(it->second.size());
        ready.erase(it);
        ++nextWrite;
        progress.chunkDone(nextWrite - 1, nextWrite, bytes);
      }
      // Notifies after every append round, because an advanced nextWrite may reopen the window for
      // waiting workers.
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  // No more threads than chunks: with 2 chunks and --parallel 4, only 2 workers start.
  for (int64_t t = 0; t < std::min(*parallel, job.chunks); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  // All threads have joined, so error and the other shared state can be read without the lock.
  if (!error.empty()) return fail(cmd, error + "; nothing saved");
  std::string got = whole.hex();
  // Each chunk matched its own digest, but the concatenation must still match the digest given on
  // the command line.
  if (got != job.sha256)
    return fail(cmd, "artifact digest mismatch: the chunks hash to " + got + ", expected " + job.sha256 + "; nothing saved");
  if (auto s = file.commit(); !s) return fail(cmd, s.error().what());
  double secs = secondsSince(start);
  std::printf("saved %s: %lld bytes in %lld chunks, sha256 %s, %.2f s (%.1f MiB/s)\n", out.c_str(),
              static_cast<long long>(bytes), static_cast<long long>(job.chunks), got.c_str(), secs,
              secs > 0 ? mib(bytes) / secs : 0.0);
  return kExitOK;
}

}  // namespace

// Declares fetch-installer's options; the shared scope-claim options come just before help.
Command fetchInstallerCommand() {
  auto opts = std::vector<Opt>{
      {"server", "ADDR", "host holding the installer cache, host[:port] (default 127.0.0.1)"},
      {"port", "N", "its port (default 47778)"},
      {"api-key", "KEY", "the host's api_key"},
      {"hostname", "NAME", "the host's configured host name, exactly"},
      {"name", "FILE", "installer name as listed in the cache manifest"},
      {"out", "PATH", "where to save it (default: the name, in the current directory)"},
      {"scope-claim", "", "add a scope claim for the name (needed from outside the host's subnet)"},
  };
  auto claim = scopeClaimOptions();
  opts.insert(opts.end(), claim.begin(), claim.end());
  opts.push_back({"help", "", "show this help"});
  return {"fetch-installer", "download a cached installer from a peer",
          "GETs /cached-installer/NAME with X-TB-Timestamp and X-TB-Signature (HMAC-SHA256 under\n"
          "the api_key of hostname|ts|name), checks the bytes against X-TB-SHA256 and only then\n"
          "moves the file into place.",
          opts, runFetchInstaller};
}

// Declares fetch-artifact's help text and options together with its handler.
Command fetchArtifactCommand() {
  return {"fetch-artifact", "download an artifact from the site relay, chunk by chunk",
          "Fetches every chunk of an artifact from the site relay in parallel, verifies each\n"
          "chunk's digest (X-TB-Chunk-SHA256) and the whole artifact's digest, retries failed\n"
          "chunks, and moves the file into place only when everything matches. The chunk count\n"
          "and content digest come from the controller's transfer description; without --grant\n"
          "the transfer grant is made here with the api_key.",
          {{"server", "ADDR", "the site relay, host[:port] (default 127.0.0.1)"},
           {"port", "N", "its port (default 47778)"},
           {"api-key", "KEY", "the relay's api_key"},
           {"hostname", "NAME", "the relay's configured host name, exactly"},
           {"artifact", "UUID", "artifact identifier"},
           {"chunks", "N", "the artifact's chunk count"},
           {"sha256", "HEX", "the artifact's content digest"},
           {"out", "PATH", "where to save it"},
           {"parallel", "N", "chunks in flight at once (default 4)"},
           {"retries", "N", "further attempts for a failed chunk (default 3)"},
           {"transfer-id", "UUID", "transfer identifier (default: random)"},
           {"target", "TEXT", "transfer target (default tb-peer)"},
           {"grant-expires-in", "SECONDS", "grant lifetime, at most 3600 (default 900)"},
           {"grant", "HEX", "use this transfer grant instead of making one"},
           {"grant-expiry", "UNIX", "the given grant's expiry"},
           {"plain", "", "plain progress lines even on a terminal"},
           {"help", "", "show this help"}},
          runFetchArtifact};
}

}  // namespace tbpeer
