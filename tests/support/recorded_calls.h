// A hooked call recorded on a site, and the reading of one line of a
// recording in its tab-separated form: fields separated by tabs, each with
// \t, \n, \r and \\ escaped; the function, the script, then the parameters.
#ifndef ZARP_TESTS_SUPPORT_RECORDED_CALLS_H
#define ZARP_TESTS_SUPPORT_RECORDED_CALLS_H

#include <string>
#include <vector>

namespace zarp::testing {

struct recorded_call {
  std::string func;
  std::string script;
  std::vector<std::string> params;
};

// One field with its escapes undone; a lone trailing backslash stays.
inline std::string tsv_unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The line's fields, unescaped (one for a line without a tab).
inline std::vector<std::string> tsv_fields(const std::string &line) {
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    fields.push_back(tsv_unescape(line.substr(from, tab - from)));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  return fields;
}

}  // namespace zarp::testing

#endif  // ZARP_TESTS_SUPPORT_RECORDED_CALLS_H
