// Lexical path handling: no file-system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tb::path {

// Collapses repeated "/", removes "." elements, lets ".." remove the element
// before it (at the root it is dropped; in a relative path leading ".." stay),
// drops a trailing "/". An empty result is ".".
std::string clean(std::string_view p);
// Joins non-empty elements with "/" and cleans the result; all empty gives "".
std::string join(std::initializer_list<std::string_view> parts);
std::string dir(std::string_view p);   // everything but the last element, cleaned
std::string base(std::string_view p);  // the last element ("." for empty, "/" for root)

}  // namespace tb::path
