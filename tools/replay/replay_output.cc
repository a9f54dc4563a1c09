// Printing of verdicts. Lines are ordered JSON objects (keys in a fixed
// order, so that traces' outputs compare as text); texts from the rules
// database or the trace that are not UTF-8 are printed with U+FFFD in place
// of the bad bytes.
#include "tools/replay/replay_output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace zarp::replay {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int kTopPlaces = 3;  // functions and scripts listed per fired rule
constexpr int kSlowestRules = 10;

// Building a JSON string from a null pointer is undefined, so a missing text becomes JSON null and
// its key stays in the line.
ojson text_or_null(const char *text) { return text != nullptr ? ojson(text) : ojson(nullptr); }

// An indent of -1 keeps the object on one line, which the line-per-verdict output needs. The
// default error handler would throw on a byte that is not UTF-8; replace lets such a verdict still
// be printed.
std::string dump(const ojson &j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ojson result_object(const zarp_check_result &r) {
  ojson o;
  o["detected"] = r.detected;
  o["recognizer"] = r.recognizer;
  o["recognizer_name"] = text_or_null(r.recognizer_name);
  o["rule_id"] = r.rule_id;
  o["rule_name"] = text_or_null(r.rule_name);
  o["rule_class"] = r.rule_class;
  o["reserved"] = r.reserved;
  return o;
}

// kSources is indexed by the library's source value, so its order has to follow those values, and
// the bound 3 is its length: a new source needs both changed.
ojson markers_object(const verdict &v) {
  static constexpr const char *kSources[] = {"none", "builtin", "file"};
  ojson o;
  o["source"] = v.markers.source < 3 ? kSources[v.markers.source] : "unknown";
  o["literals"] = v.markers.literal_count;
  o["excludes"] = v.markers.exclude_count;
  return o;
}

const char *database_name(int version) {
  return version == 1 ? "signature_database" : version == 0 ? "rules_region" : "none";
}

// The map hands over its entries in name order and the stable sort keeps that order among equal
// counts, so the same counts always print the same way. Counts a 1, b 5, c 1, d 1 give b, a, c.
std::vector<std::pair<std::string, uint64_t>> top(const std::map<std::string, uint64_t> &counts) {
  std::vector<std::pair<std::string, uint64_t>> out(counts.begin(), counts.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  if (out.size() > kTopPlaces) out.resize(kTopPlaces);
  return out;
}

// More than three names end in ", ..."; with the counts a 1, b 5, c 1, d 1 the text is "b (5), a
// (1), c (1), ...".
std::string places(const std::map<std::string, uint64_t> &counts) {
  std::string out;
  for (const auto &[name, n] : top(counts)) {
    if (!out.empty()) out += ", ";
    out += name + " (" + std::to_string(n) + ")";
  }
  if (counts.size() > kTopPlaces) out += ", ...";
  return out;
}

// Every item of a rule timing table; timing is switched on for the read only
// (the iteration returns nothing while it is off) and reads no clock.
std::vector<zarp_counter_item> timing_items(bool debug) {
  const int was_active = zarp_counter_saver_is_active();
  zarp_counter_saver_set_active(1, 1);
  std::vector<zarp_counter_item> items;
  int cursor = 0;
  // Each item is copied out, so the returned list does not depend on the library's table once the
  // loop is over.
  while (const zarp_counter_item *item =
             debug ? zarp_dbgcounter_saver_iterate(&cursor) : zarp_counter_saver_iterate(&cursor))
    items.push_back(*item);
  // Puts the earlier state back. stats_json reads timing_active after the tables, so without this
  // it would report timing as on in every case.
  zarp_counter_saver_set_active(was_active, was_active);
  return items;
}

}  // namespace

// ---- verdict lines -------------------------------------------------------------------

std::string verdict_line(uint64_t line, const verdict &v) {
  // Keys come out in the order they are added, so moving a line here changes the printed text and
  // any comparison made on it.
  ojson o;
  o["line"] = line;
  o["event"] = record_kind_name(v.kind);
  if (v.implied) o["implied"] = true;
  switch (v.kind) {
    case record_kind::worker_start:
      o["status"] = copy_status_name(v.copy_status);
      o["database"] = database_name(v.database_version);
      o["db_sig"] = v.db_sig;
      o["db_path"] = text_or_null(v.db_path);
      o["tenant"] = text_or_null(v.tenant);
      o["markers_status"] = markers_status_name(v.markers_status);
      o["markers"] = markers_object(v);
      o["timing"] = v.timing;
      break;
    case record_kind::request:
      o["script"] = text_or_null(v.script);
      o["tenant"] = text_or_null(v.tenant);
      o["result"] = result_object(v.result);
      o["action"] = v.action;
      break;
    case record_kind::call:
      o["func"] = text_or_null(v.func);
      o["script"] = text_or_null(v.script);
      o["entry"] = text_or_null(v.entry);
      // A pre-check that did not run leaves its key out, unlike a missing marker, which is printed
      // as null.
      if (v.precheck_ran) {
        ojson p;
        p["flags"] = v.precheck_flags;
        p["op"] = std::string(1, v.op);
        o["precheck"] = p;
      }
      o["result"] = result_object(v.result);
      o["action"] = v.action;
      break;
    case record_kind::sql: {
      o["bytes"] = v.sql_bytes;
      o["is_write"] = v.is_write;
      o["owned_option_write"] = v.owned_option_write;
      if (v.marker_found) {
        ojson m;
        m["offset"] = v.hit.offset;
        m["length"] = v.hit.length;
        // The verdict holds a pointer to the statement, not a copy, so the line has to be built
        // while the statement still exists. Offset and length cut the marker out of it as it was
        // written, in its own letter case.
        m["text"] = std::string(v.sql + v.hit.offset, v.hit.length);
        o["marker"] = m;
        ojson w;
        w["start"] = v.window_start;
        w["length"] = v.window_length;
        o["window"] = w;
      } else {
        o["marker"] = nullptr;
        o["window"] = nullptr;
      }
      o["warning"] = v.warning;
      break;
    }
    case record_kind::markers_reload:
      o["status"] = markers_status_name(v.status);
      o["message"] = zarp_db_markers_status_str(v.status);
      o["markers"] = markers_object(v);
      o["warning"] = v.warning;
      break;
    case record_kind::worker_end:
      break;
  }
  return dump(o);
}

// ---- counters ----------------------------------------------------------------------------

std::string stats_json() {
  ojson o;
  for (const bool debug : {false, true}) {
    // Starts as an array so that an empty table prints as [] and not as null.
    ojson table = ojson::array();
    for (const zarp_counter_item &item : timing_items(debug)) {
      ojson i;
      i["rule_id"] = item.rule_id;
      i["total_ns"] = item.total_ns;
      table.push_back(i);
    }
    o[debug ? "debug_rule_timing" : "rule_timing"] = table;
  }
  o["timing_active"] = zarp_counter_saver_is_active();
  o["pd_total_ns"] = zarp_counter_saver_global_counter_in_pd_get();
  o["script_total_ns"] = zarp_counter_saver_global_counter_get();
  o["request_starts"] = zarp_packets_stats_get_rinit_cnt();
  o["packets_sent_request"] = zarp_packets_stats_by_id(0);
  o["packets_sent_all"] = zarp_packets_stats_by_id(1);
  o["connections"] = zarp_connections_stats_get_total();
  return dump(o);
}

// ---- summary ------------------------------------------------------------------------------

void summary::add(const verdict &v) {
  // The kind is the index into both arrays, and print walks them from 0 to kRecordKinds - 1. An
  // implied event counts in both, so the first figure includes the implied ones.
  const auto k = static_cast<size_t>(v.kind);
  ++events_[k];
  if (v.implied) ++implied_[k];
  switch (v.kind) {
    case record_kind::worker_start:
      if (v.copy_status != zarp_copy_loaded) ++failed_loads_;
      break;
    case record_kind::request:
    case record_kind::call: {
      ++checks_;
      // A verdict can carry an action without a rule, so both are needed. This comes before the
      // two breaks below, so a log record that names a rule counts here too.
      if (v.action != 0 && v.result.rule_id != 0) ++actions_;
      if (!v.result.detected) break;
      // Log records are counted apart and never reach the table of fired rules.
      if (v.result.recognizer == zarp_recognizer_log) {
        ++log_records_;
        break;
      }
      ++detected_;
      // The first use of an id inserts an entry with count 0, and that is when its name and
      // recognizer are filled in; later verdicts add only to the counts. A null name or script
      // becomes an empty text, since a std::string cannot be built from null.
      rule_use &use = rules_[v.result.rule_id];
      if (use.count == 0) {
        use.name = v.result.rule_name != nullptr ? v.result.rule_name : "";
        use.recognizer = v.result.recognizer;
      }
      ++use.count;
      ++use.funcs[v.kind == record_kind::request ? "(request start)" : v.func];
      ++use.scripts[v.script != nullptr ? v.script : ""];
      break;
    }
    case record_kind::sql:
      sql_writes_ += v.is_write ? 1 : 0;
      sql_owned_ += v.owned_option_write ? 1 : 0;
      sql_markers_ += v.marker_found ? 1 : 0;
      break;
    default:
      break;
  }
}

void summary::print(FILE *out, uint64_t elapsed_ns, const driver_totals &totals) const {
  std::fprintf(out, "== events ==\n");
  for (int k = 0; k < kRecordKinds; ++k)
    std::fprintf(
        out, "  %-16s %10llu  (implied %llu)\n", record_kind_name(static_cast<record_kind>(k)),
        static_cast<unsigned long long>(events_[k]), static_cast<unsigned long long>(implied_[k]));
  std::fprintf(out, "  %-16s %10llu\n", "bad lines", static_cast<unsigned long long>(bad_lines_));

  std::fprintf(out, "== verdicts ==\n");
  std::fprintf(out, "  %-16s %10llu\n", "checks", static_cast<unsigned long long>(checks_));
  std::fprintf(out, "  %-16s %10llu\n", "rules fired", static_cast<unsigned long long>(detected_));
  std::fprintf(out, "  %-16s %10llu\n", "host action", static_cast<unsigned long long>(actions_));
  std::fprintf(out, "  %-16s %10llu\n", "log records",
               static_cast<unsigned long long>(log_records_));
  std::fprintf(out, "  %-16s %10llu\n", "failed loads",
               static_cast<unsigned long long>(failed_loads_));
  std::fprintf(out, "  %-16s %10llu\n", "sql writes", static_cast<unsigned long long>(sql_writes_));
  std::fprintf(out, "  %-16s %10llu\n", "sql owned rows",
               static_cast<unsigned long long>(sql_owned_));
  std::fprintf(out, "  %-16s %10llu\n", "sql markers",
               static_cast<unsigned long long>(sql_markers_));

  std::fprintf(out, "== rules fired ==\n");
  if (rules_.empty()) std::fprintf(out, "  (none)\n");
  std::vector<std::pair<int, const rule_use *>> fired;
  for (const auto &[id, use] : rules_) fired.emplace_back(id, &use);
  // Most frequent rule first; rules with equal counts keep the order they have in rules_. The list
  // holds pointers into rules_, which does not change while printing.
  std::stable_sort(fired.begin(), fired.end(),
                   [](const auto &a, const auto &b) { return a.second->count > b.second->count; });
  for (const auto &[id, use] : fired) {
    std::fprintf(out, "  %8d %-32s %8llu  %s\n", id, use->name.c_str(),
                 static_cast<unsigned long long>(use->count),
                 use->recognizer == zarp_recognizer_internal ? "internal" : "common");
    std::fprintf(out, "           functions: %s\n", places(use->funcs).c_str());
    std::fprintf(out, "           scripts:   %s\n", places(use->scripts).c_str());
  }

  std::fprintf(out, "== slowest rules ==\n");
  // Only the ordinary timing table is used here; the debug table is printed by stats_json alone.
  std::vector<zarp_counter_item> items = timing_items(false);
  std::stable_sort(items.begin(), items.end(),
                   [](const auto &a, const auto &b) { return a.total_ns > b.total_ns; });
  if (items.empty()) std::fprintf(out, "  (no timing recorded)\n");
  for (size_t i = 0; i < items.size() && i < kSlowestRules; ++i)
    std::fprintf(out, "  %8u %14llu ns\n", items[i].rule_id,
                 static_cast<unsigned long long>(items[i].total_ns));

  std::fprintf(out, "== speed ==\n");
  // Both rates share the number of calls and differ in the time. Four calls with 2,000,000 ns in
  // the library give 0.002 s and 2000 calls/s; a time of zero prints 0 instead of dividing.
  const double seconds = static_cast<double>(elapsed_ns) / 1e9;
  const double library_seconds = static_cast<double>(totals.call_library_ns) / 1e9;
  std::fprintf(out, "  %-16s %10llu\n", "hooked calls",
               static_cast<unsigned long long>(totals.calls));
  std::fprintf(out, "  %-16s %10.0f calls/s (whole replay)\n", "replay",
               seconds > 0 ? static_cast<double>(totals.calls) / seconds : 0.0);
  std::fprintf(out, "  %-16s %10.0f calls/s (library calls only)\n", "library",
               library_seconds > 0 ? static_cast<double>(totals.calls) / library_seconds : 0.0);
}

}  // namespace zarp::replay
