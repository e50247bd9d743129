/*
 * Lexical path helpers: clean splits on "/", keeps a stack of surviving elements and rebuilds the
 * string, and join, dir and base reduce to clean or to a scan for the last slash.
 */
#include "base/path.h"

#include <vector>

namespace tb::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    // Empty elements come from repeated, leading or trailing slashes.
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already on the stack cannot be cancelled, so "../.." keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A path whose elements all cancel, such as "a/..", leaves nothing and becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Returns "" here rather than clean's ".", so join({}) and join({"", ""}) give "".
  if (joined.empty()) return "";
  return clean(joined);
}

std::string dir(std::string_view p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give clean("/") = "/" rather than "."; "/a/b/" gives "/a/b".
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace tb::path
