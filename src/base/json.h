// JSON with the wire conventions peers and the controller already speak.
//
// Reading: the whole input must be exactly one JSON value with only white space
// after it; invalid UTF-8 inside strings becomes U+FFFD. parse() keeps object
// members in document order with duplicates, so record decoders can apply
// "keys match fields case-insensitively, the later duplicate wins".
//
// Writing: compact; record fields in declaration order (callers emit them in
// that order), map keys sorted by the caller; "<", ">", "&", U+2028 and U+2029
// escaped as \u003c etc.; invalid UTF-8 written as U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tb::json {

enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;       // Kind::Int
  uint64_t u = 0;      // Kind::Uint (only above INT64_MAX)
  double f = 0;        // Kind::Float (fraction or exponent, or integer beyond uint64)
  std::string s;       // Kind::String; Kind::Float keeps its source text here
  std::vector<Value> items;                             // Kind::Array
  std::vector<std::pair<std::string, Value>> members;   // Kind::Object, document order

  bool isNull() const { return kind == Kind::Null; }
};

// Parses one JSON document. Errors read like "invalid character 'x' ..." or
// "unexpected end of JSON input"; their wording is not part of any contract.
Result<Value> parse(std::string_view text);

// ---- Record decoding -------------------------------------------------------
// A field binding: JSON key plus where to store the value. decodeObject walks
// the members in document order; a member's key selects the field whose name
// matches exactly, else one that matches under Unicode case folding. null leaves
// the field as it is. A value of the wrong type (string for an integer, a
// fraction or exponent for an integer, an integer out of range, ...) is an error,
// but decoding goes on so the other fields are still filled; the first such
// error is returned at the end.
struct Field {
  std::string key;
  std::function<Status(const Value&)> assign;  // called for non-null values only
};

Field field(std::string key, std::string* out);
Field field(std::string key, int64_t* out);
Field field(std::string key, bool* out);
Field field(std::string key, std::vector<std::string>* out);
Field field(std::string key, std::vector<int64_t>* out);
Field field(std::string key, std::function<Status(const Value&)> custom);

// A document that is null decodes to nothing (fields untouched). Anything other
// than an object or null fails.
Status decodeObject(const Value& v, const std::vector<Field>& fields);
// parse() then decodeObject().
Status decode(std::string_view text, const std::vector<Field>& fields);

// Value conversions used by custom fields, with the same type rules.
Status asString(const Value& v, std::string* out);
Status asInt64(const Value& v, int64_t* out);

// ---- Writing ----------------------------------------------------------------
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(int64_t n);
  Writer& value(int n) { return value(static_cast<int64_t>(n)); }
  Writer& value(bool b);
  Writer& null();
  Writer& raw(std::string_view json);  // an already-encoded value
  Writer& stringList(const std::vector<std::string>& v);
  Writer& intList(const std::vector<int64_t>& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: next element is the first
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (quotes included) with the escapes above.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace tb::json
