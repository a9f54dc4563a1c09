// Trace reader: one JSON object per line. A line names its event with
// "event"; a line without one is read in the recorded-data formats, a hooked
// call ({"func", "params", "script"}) or an SQL statement ({"sql"} or
// {"sql_b64"}). Keys the reader does not know are ignored, so traces may carry
// notes; a known key of the wrong type makes the line bad.
//
// nlohmann::json is used without exceptions: parse errors come back as a
// discarded value, and every access checks the type first.
#include "tools/replay/replay_trace.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace zarp::replay {

namespace {

using json = nlohmann::json;

// Counted in bytes of the raw name, before JSON escaping, so the quoted text in the report can
// come out longer.
constexpr size_t kMaxEchoedBytes = 64;  // of a trace's text quoted in a report

// ---- field readers ----------------------------------------------------------------

// Each reader leaves its target alone when the key is absent (or null, for
// optional texts) and returns false, with *error set, on a wrong type.
struct object_reader {
  // Borrowed, and find() returns pointers into it, so the parsed line must outlive the reader and
  // every pointer taken from it.
  const json &object;
  std::string *error;

  // Null means the key is absent. A key whose value is JSON null still gives a pointer, so each
  // caller decides whether null counts as absent or as a wrong type.
  const json *find(const char *key) const {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  // Returns false so that a reader can report and leave in one statement. A later call overwrites
  // the text of an earlier one; read_call uses this to replace a general message with its own.
  bool fail(const char *key, const char *what) const {
    *error = std::string("\"") + key + "\" must be " + what;
    return false;
  }

  bool text(const char *key, std::optional<std::string> *out) const {
    const json *v = find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return fail(key, "a string or null");
    *out = v->get_ref<const std::string &>();
    return true;
  }
  // Unlike text(), JSON null is a wrong type here.
  bool required_text(const char *key, std::string *out) const {
    const json *v = find(key);
    if (v == nullptr) return fail(key, "present");
    if (!v->is_string()) return fail(key, "a string");
    *out = v->get_ref<const std::string &>();
    return true;
  }
  bool integer(const char *key, int64_t lo, int64_t hi, int64_t *out, bool *present) const {
    *present = false;
    const json *v = find(key);
    if (v == nullptr) return true;
    // The parser stores non-negative integers as unsigned and negative ones as signed. This branch
    // therefore tests only hi, which must not be negative or the cast would turn it into a huge
    // limit. With int limits, 3000000000 fails here and -5 takes the next branch. Fractions, and
    // numbers too big for 64 bits, are stored as floating point and end in the last branch.
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return fail(key, "an integer in range");
      *out = static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      const int64_t i = v->get<int64_t>();
      if (i < lo || i > hi) return fail(key, "an integer in range");
      *out = i;
    } else {
      return fail(key, "an integer");
    }
    *present = true;
    return true;
  }
  bool small_int(const char *key, std::optional<int> *out) const {
    int64_t i = 0;
    bool present = false;
    if (!integer(key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &i,
                 &present))
      return false;
    // An absent key leaves the optional empty, which is how the driver tells "not given" from an
    // explicit 0.
    if (present) *out = static_cast<int>(i);
    return true;
  }
  // true/false as 1/0, or an integer.
  bool flag_or_int(const char *key, std::optional<int> *out) const {
    const json *v = find(key);
    if (v != nullptr && v->is_boolean()) {
      *out = v->get<bool>() ? 1 : 0;
      return true;
    }
    return small_int(key, out);
  }
  bool boolean(const char *key, bool *out) const {
    const json *v = find(key);
    if (v == nullptr) return true;
    if (!v->is_boolean()) return fail(key, "true or false");
    *out = v->get<bool>();
    return true;
  }
  // A one-character string (its byte) or an integer code.
  bool key_char(const char *key, std::optional<int> *out) const {
    const json *v = find(key);
    if (v == nullptr) return true;
    if (v->is_string()) {
      const std::string &s = v->get_ref<const std::string &>();
      // The size is in bytes: an empty string fails, and so does a letter outside ASCII, which
      // takes two or more bytes in UTF-8. Such codes have to be written as integers.
      if (s.size() != 1) return fail(key, "one character or an integer");
      *out = static_cast<unsigned char>(s[0]);
      return true;
    }
    return small_int(key, out);
  }
  bool strings(const char *key, size_t max, std::vector<std::string> *out, bool *present) const {
    *present = false;
    const json *v = find(key);
    if (v == nullptr) return true;
    if (!v->is_array()) return fail(key, "an array of strings");
    // Checked before anything is copied, so an oversized array costs no string copies.
    if (v->size() > max) {
      *error = std::string("\"") + key + "\" holds more than " + std::to_string(max) + " items";
      return false;
    }
    out->clear();
    for (const json &item : *v) {
      if (!item.is_string()) return fail(key, "an array of strings");
      out->push_back(item.get_ref<const std::string &>());
    }
    *present = true;
    return true;
  }
};

// Links the "event" texts to their kinds. A new kind needs a row here as well as a case in the
// switch of parse_trace_line.
constexpr struct {
  const char *name;
  record_kind kind;
} kEvents[] = {
    {"worker_start", record_kind::worker_start},
    {"request", record_kind::request},
    {"call", record_kind::call},
    {"sql", record_kind::sql},
    {"markers_reload", record_kind::markers_reload},
    {"worker_end", record_kind::worker_end},
};

// ---- records ------------------------------------------------------------------------

bool read_worker_start(const object_reader &r, record *rec) {
  std::optional<int> action;
  // The chain stops at the first bad key, so *error names that one. The last term is a comma
  // expression: it stores the action and yields true, and is reached only when every reader
  // succeeded.
  return r.text("markers", &rec->markers) && r.text("malware_dir", &rec->malware_dir) &&
         r.text("app_id", &rec->app_id) && r.text("rules", &rec->rules) &&
         r.text("rules_root", &rec->rules_root) && r.text("exclude_dir", &rec->exclude_dir) &&
         r.boolean("timing", &rec->timing) && r.small_int("action", &action) &&
         (rec->action = action.value_or(kDefaultAction), true);
}

bool read_selection(const object_reader &r, record *rec) {
  // "log_clean": true is stored as 1, and "group_key": "E" as 69, the same as writing the number
  // 69.
  return r.flag_or_int("log_clean", &rec->log_clean) && r.small_int("min_level", &rec->min_level) &&
         r.key_char("group_key", &rec->group_key);
}

bool read_request(const object_reader &r, record *rec) {
  std::vector<std::string> server;
  bool has_server = false;
  if (!r.text("tenant", &rec->tenant) || !r.text("script", &rec->script) ||
      !r.strings("server", ZARP_PREPARED_REQ_SLOTS, &server, &has_server) ||
      !read_selection(r, rec))
    return false;
  // text() lets a null pass as absent, so this test refuses both a missing script and "script":
  // null.
  if (!rec->script) return r.fail("script", "present");
  // An empty array still sets the optional, which keeps "no entries" apart from "keep the values
  // already held".
  if (has_server) rec->server = std::move(server);
  return true;
}

bool read_call(const object_reader &r, record *rec) {
  bool has_params = false;
  if (!r.required_text("func", &rec->func) ||
      !r.strings("params", ZARP_PARAM_MAX, &rec->params, &has_params) ||
      !r.text("script", &rec->script) || !r.text("subject", &rec->subject) ||
      !read_selection(r, rec))
    return false;
  // The key is required but the array may be empty: a call without parameters is written "params":
  // [].
  if (!has_params) return r.fail("params", "present");
  // An absent key and true both mean automatic. The number 0 is not the same as false: it selects
  // the flags mode with no flag set.
  if (const json *p = r.find("precheck")) {
    if (p->is_boolean()) {
      rec->precheck = p->get<bool>() ? precheck_mode::automatic : precheck_mode::off;
    } else {
      std::optional<int> flags;
      if (!r.small_int("precheck", &flags)) return r.fail("precheck", "true, false or flags");
      rec->precheck = precheck_mode::flags;
      // Holds a value at this point: the key was found above, so small_int can succeed only by
      // storing one.
      rec->precheck_flags = *flags;
    }
  }
  std::optional<int> op;
  if (!r.key_char("op", &op)) return false;
  if (op) {
    // The range keeps the code within one byte and excludes 0. Where char is signed, a code above
    // 127 becomes negative (200 turns into -56), so convert through unsigned char before comparing
    // it with a number.
    if (*op < 1 || *op > 255) return r.fail("op", "one character");
    rec->op = static_cast<char>(*op);
  }
  if (const json *n = r.find("nonstr")) {
    if (!n->is_array()) return r.fail("nonstr", "an array of parameter numbers");
    for (const json &i : *n) {
      // The range is tested before narrowing to int. An unsigned value too large for int64_t wraps
      // to a negative one and fails the first comparison. The numbers count from 0 and are not
      // compared with how many parameters the call has.
      if (!i.is_number_integer() || i.get<int64_t>() < 0 || i.get<int64_t>() >= ZARP_PARAM_MAX)
        return r.fail("nonstr", "an array of parameter numbers");
      rec->nonstr.push_back(static_cast<int>(i.get<int64_t>()));
    }
  }
  return true;
}

bool read_sql(const object_reader &r, record *rec) {
  const json *text = r.find("sql");
  const json *b64 = r.find("sql_b64");
  // True when both keys are absent or both are present. A null value counts as present, so a line
  // with "sql": null beside a valid "sql_b64" is refused.
  if ((text == nullptr) == (b64 == nullptr)) {
    *r.error = "exactly one of \"sql\" and \"sql_b64\" must be present";
    return false;
  }
  if (text != nullptr) {
    if (!r.required_text("sql", &rec->sql)) return false;
  } else {
    if (!b64->is_string()) return r.fail("sql_b64", "a string");
    // The base64 form exists beside "sql" because a JSON string must be valid UTF-8, while a
    // statement may hold arbitrary bytes.
    if (!decode_base64(b64->get_ref<const std::string &>(), &rec->sql))
      return r.fail("sql_b64", "base64");
  }
  // The capture window is an unsigned 64-bit size: every such value is good.
  if (const json *w = r.find("window")) {
    // Read directly because integer() returns an int64_t and could not carry the upper half of the
    // range. A value of -1 is reported as out of range, 1.5 as not an integer.
    if (w->is_number_unsigned())
      rec->window = w->get<uint64_t>();
    else if (w->is_number_integer())
      return r.fail("window", "an integer in range");
    else
      return r.fail("window", "an integer");
  }
  return true;
}

bool read_markers_reload(const object_reader &r, record *rec) { return r.text("path", &rec->path); }

// Whether arrays and objects nest at most limit deep (brackets inside strings
// do not count); one pass, stopping at the first level past the limit.
bool nesting_within(std::string_view line, int limit) {
  // Works on the raw text, so it can run before the parser builds anything. Both bracket kinds
  // share one counter and pairs are not matched; malformed lines are left for the parser to
  // refuse. With limit 2, [[1]] passes and [[[ stops at the third bracket.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : line) {
    if (in_string) {
      // A backslash covers exactly one following character. Without this state, an escaped quote
      // would seem to end the string and brackets in the text after it would be counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// ---- public functions -----------------------------------------------------------------

bool decode_base64(std::string_view text, std::string *out) {
  // On failure the output may hold the bytes decoded so far, so use it only after a true result.
  // Spaces, line breaks and the '-' and '_' of the URL alphabet are refused.
  out->clear();
  out->reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return false;
    // For "TWE=", T (19) and W (22) give 1238 with 12 bits; shifting right by 4 yields 77, 'M'. E
    // (4) brings the 4 remaining bits to 10, which yields 97, 'a', and the last 2 bits are
    // dropped. Old high bits shifted out of acc have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const size_t data = i;
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  // One character left over carries only 6 bits: not a whole byte.
  if (data % 4 == 1) return false;
  // Padding is optional and is not matched to the data length: "TQ", "TQ=" and "TQ==" all decode
  // to "M". Empty text succeeds with empty output.
  if (text.size() - data > 2) return false;
  return true;
}

// Resets the record first, so a caller can reuse one without values leaking from the previous
// line. Use it only on ok: a blank line leaves the default kind, worker_end, and a bad one may
// leave the record half filled.
parse_status parse_trace_line(std::string_view line, record *rec, std::string *error) {
  *rec = record{};
  error->clear();
  // The carriage return is in the set so that empty lines of CRLF files count as blank. The line
  // feed is not, so pass the line without it.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return parse_status::blank;
  if (line.size() > kMaxLineBytes) {
    *error = "longer than " + std::to_string(kMaxLineBytes) + " bytes";
    return parse_status::bad;
  }
  // Size and nesting are limited before json::parse, which bounds the work and memory one line can
  // cost.
  if (!nesting_within(line, kMaxNesting)) {
    *error = "nested deeper than " + std::to_string(kMaxNesting) + " levels";
    return parse_status::bad;
  }
  const json object = json::parse(line.begin(), line.end(), nullptr, false);
  if (object.is_discarded()) {
    *error = "not JSON";
    return parse_status::bad;
  }
  if (!object.is_object()) {
    *error = "not a JSON object";
    return parse_status::bad;
  }
  const object_reader r{object, error};
  const json *event = r.find("event");
  if (event != nullptr) {
    if (!event->is_string()) {
      *error = "\"event\" must be a string";
      return parse_status::bad;
    }
    const std::string &name = event->get_ref<const std::string &>();
    bool known = false;
    for (const auto &e : kEvents)
      if (name == e.name) {
        rec->kind = e.kind;
        known = true;
      }
    // The cut counts bytes and can split a UTF-8 character. The replace handler puts a replacement
    // character there, where the default strict handler would throw.
    if (!known) {
      // Quoted as JSON and cut short: the report goes to a terminal.
      *error = "unknown event " + json(name.substr(0, kMaxEchoedBytes))
                                      .dump(-1, ' ', false, json::error_handler_t::replace);
      if (name.size() > kMaxEchoedBytes) *error += "...";
      return parse_status::bad;
    }
  } else if (r.find("func") != nullptr) {
    rec->kind = record_kind::call;
    // Tests only that the key exists; read_call checks its type. A line with "event": "call" may
    // omit the script and then runs under the current request's. As "func" is looked up first, a
    // line that also has "sql" is read as a call.
    if (r.find("script") == nullptr) {
      *error = "a call line without \"event\" needs \"script\"";
      return parse_status::bad;
    }
  } else if (r.find("sql") != nullptr || r.find("sql_b64") != nullptr) {
    rec->kind = record_kind::sql;
  } else {
    *error = "no \"event\", and neither a call nor an SQL line";
    return parse_status::bad;
  }

  bool good = false;
  switch (rec->kind) {
    case record_kind::worker_start:
      good = read_worker_start(r, rec);
      break;
    case record_kind::request:
      good = read_request(r, rec);
      break;
    case record_kind::call:
      good = read_call(r, rec);
      break;
    case record_kind::sql:
      good = read_sql(r, rec);
      break;
    case record_kind::markers_reload:
      good = read_markers_reload(r, rec);
      break;
    case record_kind::worker_end:
      // This kind has no fields of its own, so nothing else on the line can make it bad.
      good = true;
      break;
  }
  return good ? parse_status::ok : parse_status::bad;
}

}  // namespace zarp::replay
