// tb-controller-sim: a stand-in management controller on loopback for the
// end-to-end suites and the demo. It answers heartbeats (optionally with a
// self_rescue command), serves rescue scripts per OS family from a folder, records
// rescue results, and prints one line per request it receives.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "http/http.h"

namespace {

// main fills this from the command line. The Controller keeps its own copy and empties the
// one-shot fields commandOnce and selfRescue as takeCommand uses them.
struct Options {
  std::string listen = "127.0.0.1:0";
  std::string apiKey;
  std::string scriptsDir;
  std::string commandOnce;  // JSON sent with the next heartbeat, once
  std::string commandFile;  // JSON read (and removed) at a heartbeat when present
  std::string selfRescue;   // OS:VERSION, made into a command once
  std::string serverURL;    // server_url of a --self-rescue command
  std::string resultsFile;
  std::string heartbeatsFile;
};

// Printed for --help, and after an unknown option.
const char* kUsage =
    "usage: tb-controller-sim [options]\n\n"
    "A stand-in management controller on loopback. Prints \"listening on http://ADDR:PORT\"\n"
    "first, then one line per request. Ctrl-C (SIGINT/SIGTERM) stops it.\n\n"
    "  POST /api/recover/heartbeat          200, with a pending command if any\n"
    "  GET  /api/client/rescue-script/<os>  the file <os> in --scripts, 404 when missing\n"
    "  POST /api/recover/self-rescue-result 204, body recorded\n\n"
    "options:\n"
    "  --listen ADDR          address to listen on (default 127.0.0.1:0, a free port)\n"
    "  --api-key KEY          answer 401 to requests whose X-API-Key differs\n"
    "  --api-key-file FILE    the same, key read from FILE (a config.json: its api_key)\n"
    "  --scripts DIR          folder of rescue scripts, one file per OS family\n"
    "  --self-rescue OS:VER   command a self-rescue with the next heartbeat, once\n"
    "  --server-url URL       server_url of that command (default: this simulator)\n"
    "  --command JSON         reply body for the next heartbeat, once\n"
    "  --command-file FILE    when FILE exists at a heartbeat, reply with it and remove it\n"
    "  --results FILE         append each self-rescue result body as one line\n"
    "  --heartbeats FILE      append each heartbeat body as one line\n";

// Serves the three controller endpoints behind wrap, which adds the API key check and the log line
// to each. State shared across connections has its own mutex: printMu_ for stdout, fileMu_ for the
// append files and cmdMu_ for pending commands.
class Controller {
 public:
  explicit Controller(Options o) : opt_(std::move(o)) {}

  // Called before serving, so that a --self-rescue command without --server-url points back at
  // this simulator.
  void setBaseURL(std::string url) { base_ = std::move(url); }

  void route(tb::http::Router& r) {
    r.handle("/api/recover/heartbeat", wrap([this](auto& w, auto& q, auto& body) { return heartbeat(w, q, body); }));
    r.handle("/api/client/rescue-script/", wrap([this](auto& w, auto& q, auto& body) { return script(w, q, body); }));
    r.handle("/api/recover/self-rescue-result", wrap([this](auto& w, auto& q, auto& body) { return result(w, q, body); }));
    // The fallback route answers 404, and wrap still checks its key and prints it.
    r.handle("/", wrap([](tb::http::ResponseWriter& w, tb::http::Request&, const std::string&) {
      tb::http::notFound(w);
      return 404;
    }));
  }

 private:
  using Inner = std::function<int(tb::http::ResponseWriter&, tb::http::Request&, const std::string&)>;

  // Reads the body, checks the key, runs the handler and prints the line.
  tb::http::Handler wrap(Inner inner) {
    return [this, inner = std::move(inner)](tb::http::ResponseWriter& w, tb::http::Request& r) {
      // Bodies are read up to 1 MiB (1 << 20 bytes). When readUpTo gives no value, the handler
      // sees an empty body.
      auto body = r.readUpTo(1 << 20);
      std::string text = body ? *body : std::string();
      int status;
      // With no --api-key every request passes. Otherwise the header is compared in constant time,
      // and a mismatch answers 401 without running the handler.
      if (!opt_.apiKey.empty() && !tb::crypto::constantTimeEqual(r.header.get("X-API-Key"), opt_.apiKey)) {
        tb::http::error(w, "invalid api key", 401);
        status = 401;
      } else {
        status = inner(w, r, text);
      }
      // Every request that passes through wrap prints one line, whatever its status.
      print(r, status, text);
    };
  }

  // Prints the time, method, path, status and body on one line. The body is made valid UTF-8, its
  // line breaks become spaces, and anything past 400 bytes is cut and marked with "...". The lock
  // keeps lines from concurrent requests from interleaving.
  void print(const tb::http::Request& r, int status, const std::string& body) {
    std::time_t t = std::time(nullptr);
    char when[16];
    std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&t));
    std::string shown = tb::sanitizeUtf8(body);
    for (auto& c : shown)
      if (c == '\n' || c == '\r') c = ' ';
    if (shown.size() > 400) shown = shown.substr(0, 400) + "...";
    std::lock_guard lk(printMu_);
    std::printf("%s %s %s -> %d%s%s\n", when, r.method.c_str(), r.path.c_str(), status, shown.empty() ? "" : " ",
                shown.c_str());
    std::fflush(stdout);
  }

  void append(const std::string& file, const std::string& line) {
    if (file.empty()) return;
    std::lock_guard lk(fileMu_);
    // The file is opened for each line in append mode, so it can be read or removed between
    // requests.
    std::ofstream f(file, std::ios::app);
    f << line << "\n";
  }

  // The command for this heartbeat, if one is pending.
  std::optional<std::string> takeCommand() {
    std::lock_guard lk(cmdMu_);
    // Sources are tried in order: --command, then --self-rescue, then --command-file.
    // std::exchange empties the first two so each is sent once, and a heartbeat carries at most
    // one command.
    if (!opt_.commandOnce.empty()) return std::exchange(opt_.commandOnce, std::string());
    if (!opt_.selfRescue.empty()) {
      std::string order = std::exchange(opt_.selfRescue, std::string());
      // With no colon, e.g. "linux", os_family is the whole text and target_version is empty.
      // "linux:2.1" gives "linux" and "2.1".
      auto colon = order.find(':');
      tb::json::Writer j;
      j.beginObject();
      j.key("action").value("self_rescue");
      // command_id counts up from 1 across generated commands. cmdMu_ keeps it in step when
      // heartbeats arrive concurrently.
      j.key("command_id").value(++commandID_);
      j.key("os_family").value(order.substr(0, colon));
      j.key("target_version").value(colon == std::string::npos ? "" : order.substr(colon + 1));
      j.key("server_url").value(opt_.serverURL.empty() ? base_ : opt_.serverURL);
      j.endObject();
      return j.take();
    }
    if (!opt_.commandFile.empty()) {
      auto text = tb::fs::readFile(opt_.commandFile);
      if (text) {
        ::unlink(opt_.commandFile.c_str());
        return *text;
      }
    }
    return std::nullopt;
  }

  int heartbeat(tb::http::ResponseWriter& w, tb::http::Request& r, const std::string& body) {
    if (r.method != "POST") {
      tb::http::error(w, "method not allowed", 405);
      return 405;
    }
    // Each POSTed heartbeat is appended before a command is taken, so the file also holds
    // heartbeats that got no command.
    append(opt_.heartbeatsFile, body);
    auto cmd = takeCommand();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(cmd ? *cmd : std::string("{}"));
    return 200;
  }

  int script(tb::http::ResponseWriter& w, tb::http::Request& r, const std::string&) {
    // The path after the route prefix names the OS family, e.g. /api/client/rescue-script/linux
    // gives "linux".
    std::string os = r.path.substr(std::strlen("/api/client/rescue-script/"));
    if (r.method != "GET") {
      tb::http::error(w, "method not allowed", 405);
      return 405;
    }
    // Names holding '/' or ".." are refused, so a request reaches only files directly inside
    // --scripts.
    if (opt_.scriptsDir.empty() || os.empty() || os.find('/') != std::string::npos || os.find("..") != std::string::npos) {
      tb::http::error(w, "no rescue script for " + os, 404);
      return 404;
    }
    auto text = tb::fs::readFile(tb::path::join({opt_.scriptsDir, os}));
    if (!text) {
      tb::http::error(w, "no rescue script for " + os, 404);
      return 404;
    }
    w.header().set("Content-Type", "text/x-shellscript");
    w.writeHeader(200);
    (void)w.write(*text);
    return 200;
  }

  int result(tb::http::ResponseWriter& w, tb::http::Request& r, const std::string& body) {
    if (r.method != "POST") {
      tb::http::error(w, "method not allowed", 405);
      return 405;
    }
    append(opt_.resultsFile, body);
    // A 204 carries no body, so nothing is written after the header.
    w.writeHeader(204);
    return 204;
  }

  Options opt_;
  std::string base_;
  int64_t commandID_ = 0;
  std::mutex printMu_, fileMu_, cmdMu_;
};

// The key alone, or a config.json holding it as "api_key" (so it never has to
// appear on a command line).
tb::Result<std::string> readKeyFile(const std::string& path) {
  auto text = tb::fs::readFile(path);
  if (!text) return tb::fail(text.error());
  std::string t(tb::trimSpace(*text));
  // Text starting with '{' is read as JSON and only its api_key field is kept. Anything else is
  // the key itself, trimmed of surrounding space.
  if (!t.empty() && t.front() == '{') {
    std::string key;
    if (auto st = tb::json::decode(t, {tb::json::field("api_key", &key)}); !st) return tb::fail(path + ": " + st.error().what());
    t = key;
  }
  // Both an empty file and a JSON document without api_key end here.
  if (t.empty()) return tb::fail(path + ": no api key in it");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Takes the next argument as the option's value. A missing value exits with status 2, the same
    // code as an unknown option.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tb-controller-sim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      into = argv[++i];
    };
    // Options are applied in order, so a later --api-key or --api-key-file replaces an earlier
    // one.
    if (a == "--listen") value(o.listen);
    else if (a == "--api-key") value(o.apiKey);
    else if (a == "--api-key-file") {
      std::string path;
      value(path);
      auto key = readKeyFile(path);
      if (!key) {
        std::fprintf(stderr, "tb-controller-sim: %s\n", key.error().what().c_str());
        return 2;
      }
      o.apiKey = *key;
    } else if (a == "--scripts") value(o.scriptsDir);
    else if (a == "--command") value(o.commandOnce);
    else if (a == "--command-file") value(o.commandFile);
    else if (a == "--self-rescue") value(o.selfRescue);
    else if (a == "--server-url") value(o.serverURL);
    else if (a == "--results") value(o.resultsFile);
    else if (a == "--heartbeats") value(o.heartbeatsFile);
    else {
      std::fprintf(stderr, "tb-controller-sim: unknown option %s\n\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  // Signals are taken by one thread with sigwait, so none interrupts a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any other thread starts, so threads started later inherit the mask and only the
  // waiter's sigwait receives these signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a closed connection then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto fd = tb::http::listenTCP(o.listen, false);
  if (!fd) {
    std::fprintf(stderr, "tb-controller-sim: %s\n", fd.error().what().c_str());
    return 1;
  }
  std::string host = o.listen.substr(0, o.listen.rfind(':'));
  if (host.empty()) host = "127.0.0.1";
  std::string base = "http://" + host + ":" + std::to_string(tb::http::boundPort(*fd));

  auto controller = std::make_shared<Controller>(o);
  controller->setBaseURL(base);
  auto router = std::make_shared<tb::http::Router>();
  controller->route(*router);
  tb::http::Server server(router);

  // Printed first and flushed at once, so whatever drives the simulator can read the port before
  // sending requests.
  std::printf("listening on %s\n", base.c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Shutdown is given 2 seconds. serve then returns the closed-server error, which is treated as
    // a normal stop.
    server.shutdown(std::chrono::seconds(2));
  });
  auto st = server.serve(*fd);
  if (!st && st.error().what() != tb::http::kServerClosed) {
    std::fprintf(stderr, "tb-controller-sim: %s\n", st.error().what().c_str());
    // _Exit ends the process without running destructors, so the waiter thread, still joinable and
    // blocked in sigwait, is left as it is.
    std::_Exit(1);
  }
  waiter.join();
  return 0;
}
