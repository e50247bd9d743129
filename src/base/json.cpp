/*
 * Parses JSON text into a Value tree, decodes objects into typed fields, and writes JSON text.
 * parse refuses a byte-order mark and NUL bytes, then runs the text through sanitizeUtf8 and
 * replaceLoneSurrogateEscapes. The result goes to nlohmann's SAX parser, whose events Builder
 * turns into Values with members kept in document order. decodeObject matches each member to a
 * Field and runs its assign function, keeping the first error but going on with the rest. Writer
 * appends tokens to one string, tracking for each open container whether a comma is due.
 */
#include "base/json.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tb::json {
namespace {

// Builds a Value tree from SAX events, keeping members in document order.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Receives the top-level value; stays null until the first event.
  Value root;
  // Set by parse_error or by the depth check, and read by parse for its message.
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return put(std::move(x));
  }
  // Values up to the int64 maximum are stored as Int, so asInt64 accepts them; 9223372036854775808
  // and above stay Uint.
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      x.kind = Kind::Int;
      x.i = static_cast<int64_t>(v);
    } else {
      x.kind = Kind::Uint;
      x.u = v;
    }
    return put(std::move(x));
  }
  // The number's source text is kept in s, so error messages can quote it as written.
  bool number_float(number_float_t v, const string_t& s) override {
    Value x;
    x.kind = Kind::Float;
    x.f = v;
    x.s = s;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Kind::String;
    x.s = std::move(v);
    return put(std::move(x));
  }
  // Returning false ends the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value x;
    x.kind = Kind::Object;
    return open(std::move(x));
  }
  // Adds a member with a null value, which the next value event fills through slot(). A repeated
  // key adds a second member rather than replacing the first.
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  // Only the stack shrinks; the finished container already sits in its parent.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value x;
    x.kind = Kind::Array;
    return open(std::move(x));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // The library's message is kept for parse to report, and returning false stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Picks where the next value goes: root before any container is open, a new element at the end
  // of an open array, or the member that key just added to an open object.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  // The new container is written into its slot and its address pushed. The addresses stay valid
  // because a parent only grows after its open child has closed.
  bool open(Value v) {
    if (stack_.size() >= 10000) {  // nesting bound: keeps hostile input from exhausting memory
      error = "exceeded max depth";
      return false;
    }
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  std::vector<Value*> stack_;
};

// Integer, unsigned and float kinds all report "number"; the trailing return covers a value
// outside the enumerators.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: case Kind::Uint: case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Error typeError(const Value& v, const char* want) {
  return Error(fmt::format("json: cannot unmarshal {} into value of type {}", kindName(v.kind), want));
}

// Reads exactly four hex digits, in either case, starting at pos. It returns -1 if fewer than four
// remain or any is not a digit, so a valid result lies between 0 and 0xFFFF.
int hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = pos; k < pos + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A \u escape naming a surrogate that does not pair with the \u escape right
// after it decodes to U+FFFD (the parser underneath rejects it instead).
// Rewrites such escapes to \ufffd; everything else is copied unchanged.
std::string replaceLoneSurrogateEscapes(std::string in) {
  // out is only built once a replacement is needed; copied marks how much of in has already moved
  // to out. An input with nothing to replace is returned as it is.
  std::string out;
  bool changed = false, inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Only text inside string literals is examined; outside them, only the opening quote matters.
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) continue;
    if (in[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    int u = hex4(in, i + 2);
    if (u < 0) {  // malformed: left to the parser
      ++i;
      continue;
    }
    if (u < 0xD800 || u > 0xDFFF) {
      i += 5;
      continue;
    }
    if (u <= 0xDBFF && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
      int lo = hex4(in, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {  // a valid pair
        i += 11;
        continue;
      }
    }
    out.append(in, copied, i - copied);
    out += "\\ufffd";
    copied = i + 6;
    changed = true;
    i += 5;
  }
  if (!changed) return in;
  // Copies the tail that follows the last replaced escape.
  out.append(in, copied, std::string::npos);
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // A byte-order mark is not white space.
  if (startsWith(text, "\xEF\xBB\xBF")) return fail("json: invalid character '\u00ef' looking for beginning of value");
  // The parser underneath stops at a NUL byte as if the input ended there; a raw
  // NUL is never valid JSON, so refuse it outright.
  if (text.find('\0') != std::string_view::npos) return fail("json: invalid character '\\x00' in input");
  // The surrogate rewrite runs on the output of sanitizeUtf8, and only that text reaches the
  // parser.
  std::string clean = replaceLoneSurrogateEscapes(sanitizeUtf8(text));
  Builder b;
  bool ok = false;
  try {
    // The final true makes the parse strict, so any text after the first complete value is an
    // error.
    ok = nlohmann::json::sax_parse(clean, &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  // A false result that set no message, as from a binary event, gets a generic one.
  if (!ok) return fail(b.error.empty() ? std::string("json: invalid input") : "json: " + b.error);
  return std::move(b.root);
}

// Only the String kind succeeds, with no conversion from other kinds; out is untouched on failure.
Status asString(const Value& v, std::string* out) {
  if (v.kind != Kind::String) return fail(typeError(v, "string"));
  *out = v.s;
  return {};
}

Status asInt64(const Value& v, int64_t* out) {
  if (v.kind == Kind::Int) {
    *out = v.i;
    return {};
  }
  // Both cases quote the number: 1.5 gives "json: cannot unmarshal number 1.5 into value of type
  // int64", and 2^63 is quoted as its decimal digits.
  if (v.kind == Kind::Uint || v.kind == Kind::Float) return fail(Error("json: cannot unmarshal number " + (v.kind == Kind::Float ? v.s : std::to_string(v.u)) + " into value of type int64"));
  return fail(typeError(v, "int64"));
}

// Each field overload pairs a key with a function that assigns through the given pointer, so the
// target must outlive the decode.
Field field(std::string key, std::string* out) {
  return {std::move(key), [out](const Value& v) { return asString(v, out); }};
}
Field field(std::string key, int64_t* out) {
  return {std::move(key), [out](const Value& v) { return asInt64(v, out); }};
}
Field field(std::string key, bool* out) {
  return {std::move(key), [out](const Value& v) -> Status {
            if (v.kind != Kind::Bool) return fail(typeError(v, "bool"));
            *out = v.b;
            return {};
          }};
}
// out is cleared, then gets one entry per element in every case. Null and wrongly typed elements
// become empty strings, and only the first element error is returned.
Field field(std::string key, std::vector<std::string>* out) {
  return {std::move(key), [out](const Value& v) -> Status {
            if (v.kind != Kind::Array) return fail(typeError(v, "[]string"));
            out->clear();
            Status first;
            for (const Value& item : v.items) {
              std::string s;
              if (!item.isNull()) {
                auto st = asString(item, &s);
                // first starts as success, so only the first failure is stored.
                if (!st && first) first = st;
              }
              out->push_back(std::move(s));
            }
            return first;
          }};
}
// Same rules as the string list, with 0 for null or wrongly typed elements.
Field field(std::string key, std::vector<int64_t>* out) {
  return {std::move(key), [out](const Value& v) -> Status {
            if (v.kind != Kind::Array) return fail(typeError(v, "[]int64"));
            out->clear();
            Status first;
            for (const Value& item : v.items) {
              int64_t n = 0;
              if (!item.isNull()) {
                auto st = asInt64(item, &n);
                if (!st && first) first = st;
              }
              out->push_back(n);
            }
            return first;
          }};
}
Field field(std::string key, std::function<Status(const Value&)> custom) { return {std::move(key), std::move(custom)}; }

// null decodes to nothing, without error. Each member goes to the first field with exactly its
// key, or else to the first whose key equalFold matches; unknown members are ignored. Repeated
// members are assigned in turn, so for plain fields the last one wins. Every member is tried, even
// after an error.
Status decodeObject(const Value& v, const std::vector<Field>& fields) {
  if (v.isNull()) return {};
  if (v.kind != Kind::Object) return fail(typeError(v, "object"));
  Status first;
  for (const auto& [k, val] : v.members) {
    const Field* hit = nullptr;
    for (const Field& f : fields)
      if (f.key == k) {
        hit = &f;
        break;
      }
    if (!hit)
      for (const Field& f : fields)
        if (equalFold(f.key, k)) {
          hit = &f;
          break;
        }
    if (!hit) continue;
    if (val.isNull()) {
      // null leaves the field as it is.
      continue;
    }
    auto st = hit->assign(val);
    if (!st && first) first = st;
  }
  return first;
}

// A parse error is returned unchanged; otherwise decoding follows decodeObject.
Status decode(std::string_view text, const std::vector<Field>& fields) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return decodeObject(*v, fields);
}

// ---- Writer -------------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is handled byte by byte; quote, backslash and the common control characters get their
    // short escapes.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto rune = decodeRune(s, i);
    const auto [cp, len] = rune;
    const bool ok = !isInvalidRune(rune, s, i);
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped; every other valid character is copied as its original bytes.
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
}

// first_ holds one flag per open container, true until it gets its first element; afterKey_ marks
// that a key was just written. A value right after a key gets no comma, and anything else in a
// container gets one unless it comes first. For example, beginObject, key("a"), value(1), key("b")
// writes {"a":1,"b":.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// The closing brace is written as asked, so callers keep their begin and end calls matched.
Writer& Writer::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer& Writer::value(std::string_view s) {
  sep();
  appendQuoted(out_, s);
  return *this;
}
Writer& Writer::value(int64_t n) {
  sep();
  out_ += std::to_string(n);
  return *this;
}
Writer& Writer::value(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}
// The text goes in verbatim with the usual comma handling, and is not checked.
Writer& Writer::raw(std::string_view j) {
  sep();
  out_ += j;
  return *this;
}
// A list is written as an array value, so it can follow key like any other value.
Writer& Writer::stringList(const std::vector<std::string>& v) {
  beginArray();
  for (const auto& s : v) value(s);
  return endArray();
}
Writer& Writer::intList(const std::vector<int64_t>& v) {
  beginArray();
  for (auto n : v) value(n);
  return endArray();
}

}  // namespace tb::json
