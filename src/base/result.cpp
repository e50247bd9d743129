#include "base/result.h"

#include <cctype>
#include <cstring>

namespace tb {

std::string Error::errnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s ? s : "unknown error");
  // Go prints system errors in lower case ("no such file or directory").
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error Error::fromErrno(std::string context, int err) {
  std::string text = errnoText(err);
  if (context.empty()) return Error(std::move(text), err);
  return Error(std::move(context) + ": " + text, err);
}

}  // namespace tb
