// A server with an empty router, for load tests of the HTTP core's 404 path.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/http.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto fd = tb::http::listenTCP(addr);
  if (!fd) {
    std::fprintf(stderr, "%s\n", fd.error().message.c_str());
    return 1;
  }
  std::printf("listening on port %d\n", tb::http::boundPort(*fd));
  std::fflush(stdout);
  tb::http::Server server(std::make_shared<tb::http::Router>());
  auto st = server.serve(*fd);
  std::fprintf(stderr, "%s\n", st ? "done" : st.error().message.c_str());
  return 0;
}
