// Errors as values. An Error carries its full message text; wrapping puts the
// context in front ("listen :47778: port held by foreign process: ...") and keeps
// the cause reachable, so callers can both print and inspect what went wrong.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tb {

struct Error {
  std::string message;                 // the whole text, context first
  int sysErrno = 0;                    // errno of the innermost system failure, 0 if none
  std::shared_ptr<const Error> cause;  // what this error wraps, if anything

  Error() = default;
  explicit Error(std::string msg, int err = 0) : message(std::move(msg)), sysErrno(err) {}

  const std::string& what() const { return message; }

  // "context: cause" with the cause kept; sysErrno is carried outward.
  static Error wrap(std::string context, Error inner) {
    Error e(std::move(context) + ": " + inner.message, inner.sysErrno);
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
  }
  // An error from errno, worded like the system's own description
  // ("open /x: no such file or directory").
  static Error fromErrno(std::string context, int err);
  // Just the lower-cased strerror text ("no such file or directory").
  static std::string errnoText(int err);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...)));
}
inline std::unexpected<Error> failWrap(std::string context, Error inner) {
  return std::unexpected<Error>(Error::wrap(std::move(context), std::move(inner)));
}
inline std::unexpected<Error> failErrno(std::string context, int err) {
  return std::unexpected<Error>(Error::fromErrno(std::move(context), err));
}

}  // namespace tb
