// Marker search on SQL writes, side by side with Hyperscan compiled from the
// same eight literals (caseless), with a naive loop of one case-insensitive
// search per literal, and with the library's own search in the forms that
// CPUs without AVX2 (SSSE3) or without SSSE3 (no prefilter) run.
//
// Corpora: WordPress-style INSERT/UPDATE/REPLACE statements into the options,
// posts, postmeta and comments tables (HTML, serialized PHP values with
// escaped quotes, base64 blobs), 50 bytes to 64 KiB, about 2% carrying a
// marker, from a fixed-seed generator; the recorded MediaWiki statements; and
// 1 MiB texts made of the benign WordPress statements. Hyperscan's database
// and scratch are made once, outside the timing loops.
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_rng.h"
#include "lib/dbguard/marker_set.h"
#include "zarp/dbguard.h"

namespace {

using zarp::bench::rng;

// Several words begin like a marker or hold part of one ("evaluation", "basement", "create",
// "script", "gzip") without completing it, so benign text still gives the searches near misses to
// reject.
const char *const kWords[] = {
    "the",         "and",        "for",      "with",    "this",      "that",     "from",
    "your",        "have",       "more",     "about",   "theme",     "plugin",   "settings",
    "update",      "select",     "post",     "comment", "shop",      "cart",     "order",
    "product",     "gallery",    "widget",   "sidebar", "header",    "footer",   "menu",
    "escape",      "evaluation", "basement", "create",  "script",    "strong",   "frame",
    "gzip",        "content",    "site",     "Welcome", "WordPress", "Customer", "Shipping",
    "Description", "Category",   "Archive"};

// Strings that wordpress_statement plants. The last one is eight characters of backslash-escaped
// text and appears in neither the Hyperscan nor the naive literal list, so planting it alone gives
// those two engines no hit.
const char *const kMarkers[] = {"eval(",      "base64_decode(", "<script>",         "<iframe src=",
                                "gzinflate(", "str_rot13(",     "create_function(", "\\x65\\x76"};

// Each word is followed by a separator, so the output ends in a space. All generators draw from
// the one rng passed in, so an added or removed draw changes every text generated after it.
void words(rng &r, std::string &out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out += kWords[r.below(std::size(kWords))];
    out += r.below(12) == 0 ? ". " : " ";
  }
}

// The target is the wanted length of the whole string, not of the part added here, which is why
// callers pass s.size() + body. It is tested only between blocks, so the last block may run past
// it.
void html(rng &r, std::string &out, size_t target) {
  static const char *const open[] = {
      "<p>",  "<strong>", "<em>", "<span class=\\\"hl\\\">", "<div class=\\\"wp-block-group\\\">",
      "<li>", "<h2>"};
  static const char *const close[] = {"</p>",   "</strong>", "</em>", "</span>",
                                      "</div>", "</li>",     "</h2>"};
  while (out.size() < target) {
    // One index picks from both arrays, so open and close must keep the same order for the tags to
    // pair up.
    size_t t = r.below(std::size(open));
    out += open[t];
    words(r, out, 3 + r.below(25));
    if (r.below(4) == 0)
      out += "<a href=\\\"https://example.com/2024/05/post-" + std::to_string(r.below(9999)) +
             "/\\\">read more</a> <img src=\\\"/wp-content/uploads/img" +
             std::to_string(r.below(999)) + ".jpg\\\" alt=\\\"\\\" />";
    out += close[t];
    // Appends a backslash and the letter n, two characters, as a newline looks inside an escaped
    // SQL string. The quotes in the tags carry backslashes for the same reason.
    out += "\\n";
  }
}

// The entries are collected in body first because their number has to stand in front of them, as
// in a:2:{...}. The last entry and this wrapper come on top of the target length.
void serialized(rng &r, std::string &out, size_t target) {
  size_t n = 0;
  std::string body;
  while (out.size() + body.size() < target) {
    std::string key = kWords[r.below(std::size(kWords))];
    std::string val;
    words(r, val, 1 + r.below(6));
    // The length counts the bare key without the backslashes, which belong to the SQL escaping:
    // "theme" becomes s:5:\"theme\"; in the output.
    body += "s:" + std::to_string(key.size()) + ":\\\"" + key + "\\\";";
    if (r.below(3) == 0)
      body += "i:" + std::to_string(r.below(100000)) + ";";
    else
      body += "s:" + std::to_string(val.size()) + ":\\\"" + val + "\\\";";
    ++n;
  }
  out += "a:" + std::to_string(n) + ":{" + body + "}";
}

void base64_blob(rng &r, std::string &out, size_t target) {
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (out.size() < target) out += b64[r.below(64)];
  out += "==";
}

// One WordPress-style write of about `size` bytes.
std::string wordpress_statement(rng &r, size_t size) {
  std::string s;
  // Allows about 120 bytes for the SQL around the value: a size of 500 leaves a body of 380. The
  // test also keeps the unsigned subtraction from wrapping, and sizes up to 120 get a body of 8.
  size_t body = size > 120 ? size - 120 : 8;
  switch (r.below(5)) {
    case 0: {
      s = "INSERT INTO `wp_options` (`option_name`, `option_value`, `autoload`) VALUES "
          "('_transient_feed_" +
          std::to_string(r.next() % 100000) + "', '";
      serialized(r, s, s.size() + body);
      s += "', 'no') ON DUPLICATE KEY UPDATE `option_name` = VALUES(`option_name`)";
      break;
    }
    case 1: {
      s = "UPDATE `wp_posts` SET `post_content` = '";
      html(r, s, s.size() + body);
      s += "', `post_modified` = '2024-05-17 10:22:31' WHERE `ID` = " +
           std::to_string(r.below(50000));
      break;
    }
    case 2: {
      s = "INSERT INTO `wp_comments` (`comment_post_ID`, `comment_author`, "
          "`comment_author_email`, `comment_content`, `comment_approved`) VALUES (" +
          std::to_string(r.below(5000)) + ", 'Visitor', 'visitor@example.org', '";
      html(r, s, s.size() + body);
      s += "', '1')";
      break;
    }
    case 3: {
      s = "REPLACE INTO `wp_postmeta` (`post_id`, `meta_key`, `meta_value`) VALUES (" +
          std::to_string(r.below(50000)) + ", '_thumbnail_data', '";
      base64_blob(r, s, s.size() + body);
      s += "')";
      break;
    }
    default: {
      s = "UPDATE `wp_options` SET `option_value` = '";
      serialized(r, s, s.size() + body);
      s += "' WHERE `option_name` = 'widget_text'";
      break;
    }
  }
  // One statement in fifty on average gets a marker, the 2% of the corpus. It may land anywhere,
  // in the SQL keywords as well as in the value.
  if (r.below(50) == 0) s.insert(r.below(s.size()), kMarkers[r.below(std::size(kMarkers))]);
  return s;
}

// Sizes log-uniform from 50 bytes to 64 KiB.
std::vector<std::string> wordpress_corpus(size_t count, size_t min_size, size_t max_size,
                                          uint64_t seed) {
  rng r{seed};
  std::vector<std::string> out;
  double lo = std::log(static_cast<double>(min_size)), hi = std::log(static_cast<double>(max_size));
  while (out.size() < count) {
    // Takes the top 53 bits and divides by 2^53, which a double holds exactly, so u lies in [0,
    // 1). Interpolating between the logarithms makes small sizes as likely as large ones: u = 0.5
    // between 50 and 256 bytes gives about 113.
    double u = static_cast<double>(r.next() >> 11) / 9007199254740992.0;
    size_t size = static_cast<size_t>(std::exp(lo + u * (hi - lo)));
    std::string s = wordpress_statement(r, size);
    // A statement only approximates the requested size, so those outside the range are dropped and
    // drawn again. The corpus therefore has exactly count texts, while the number of draws varies.
    if (s.size() >= min_size && s.size() <= max_size) out.push_back(std::move(s));
  }
  return out;
}

// JSON-lines: {"sql": "<json string>"} or {"sql_b64": "<base64>"}.
bool json_string(std::string_view in, size_t i, std::string *out) {
  // Expects i just past the opening quote and succeeds at the first unescaped quote. If the input
  // ends before that, the result is false and out keeps what was decoded so far.
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') return true;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= in.size()) return false;
    switch (in[i]) {
      case 'n':
        *out += '\n';
        break;
      case 't':
        *out += '\t';
        break;
      case 'r':
        *out += '\r';
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'u': {
        if (i + 4 >= in.size()) return false;
        unsigned cp = static_cast<unsigned>(
            std::strtoul(std::string(in.substr(i + 1, 4)).c_str(), nullptr, 16));
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && i + 6 < in.size() && in[i + 1] == '\\') {
          unsigned lo = static_cast<unsigned>(
              std::strtoul(std::string(in.substr(i + 3, 4)).c_str(), nullptr, 16));
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          i += 6;
        }
        // Writes the code point as UTF-8, the lead byte telling how many bytes follow. For example
        // 0xe9 takes the two-byte branch and becomes 0xc3 0xa9.
        if (cp < 0x80) {
          *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          *out += static_cast<char>(0xc0 | (cp >> 6));
          *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
          *out += static_cast<char>(0xe0 | (cp >> 12));
          *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
          *out += static_cast<char>(0xf0 | (cp >> 18));
          *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
          *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        break;
      }
      default:
        *out += in[i];
        break;  // \" \\ \/
    }
  }
  return false;
}

// Collects six bits per character and emits a byte once eight are there. "TQ==" gives 19 and 16,
// so acc is 1232 with 12 bits, and 1232 >> 4 is 77, the letter M. The four bits left over are
// dropped.
std::string base64_decode(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    // Padding and any other character outside the alphabet are skipped without ending the
    // decoding.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Lines with neither key, or with a string that does not close, are left out. If the file cannot
// be opened, the first getline fails and the corpus is empty.
std::vector<std::string> mediawiki_corpus() {
  std::vector<std::string> out;
  std::ifstream f(ZARP_TEST_DATA_DIR "/mediawiki-statements.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    std::string sql;
    size_t at;
    if ((at = line.find("\"sql\": \"")) != std::string::npos) {
      if (json_string(line, at + 8, &sql)) out.push_back(std::move(sql));
    } else if ((at = line.find("\"sql_b64\": \"")) != std::string::npos) {
      // The base64 alphabet has no quote or backslash, so the next quote ends the value and no
      // escapes need handling. The 12 is the length of the searched key text, as the 8 above is
      // for the plain form.
      size_t end = line.find('"', at + 12);
      if (end != std::string::npos)
        out.push_back(base64_decode(line.substr(at + 12, end - at - 12)));
    }
  }
  return out;
}

// Filters with zarp_sql_has_marker, so the marker set has to be active first; corpora() sees to
// that by calling the startup before it builds any text.
std::vector<std::string> one_mib_texts() {
  std::vector<std::string> out;
  rng r{99};
  for (int i = 0; i < 4; ++i) {
    std::string s;
    while (s.size() < (1u << 20)) {
      std::string st = wordpress_statement(r, 200 + r.below(8000));
      if (zarp_sql_has_marker(st.data(), st.size())) continue;  // benign only
      s += st;
      s += ";\n";
    }
    // The loop stops only once the text has reached 1 MiB, so this cuts the last statement to make
    // each text exactly that long.
    s.resize(1u << 20);
    out.push_back(std::move(s));
  }
  return out;
}

// bytes starts at 0 and is summed by corpora() once the texts are in place. BM_search turns it
// into the throughput figure.
struct corpus {
  const char *name;
  std::vector<std::string> texts;
  size_t bytes;
};

// Everything is generated on the first call, which comes from register_all() before a benchmark
// runs, and is then kept for the life of the process. Fixed seeds give each run the same WordPress
// texts.
std::vector<corpus> &corpora() {
  static std::vector<corpus> all = [] {
    zarp_db_markers_startup(nullptr);  // the built-in set is active
    std::vector<corpus> c;
    c.push_back({"wp_50B_256B", wordpress_corpus(2000, 50, 256, 1), 0});
    c.push_back({"wp_256B_4KiB", wordpress_corpus(2000, 256, 4096, 2), 0});
    c.push_back({"wp_4KiB_64KiB", wordpress_corpus(300, 4096, 65536, 3), 0});
    c.push_back({"mediawiki", mediawiki_corpus(), 0});
    c.push_back({"text_1MiB", one_mib_texts(), 0});
    for (corpus &k : c)
      for (const std::string &s : k.texts) k.bytes += s.size();
    return c;
  }();
  return all;
}

// Hyperscan: the eight built-in literals, caseless, compiled once.
struct hyperscan {
  // Every Hyperscan run shares this one database and scratch. A scratch space serves one scan at a
  // time, so running these benchmarks on several threads would need one per thread.
  hs_database_t *db = nullptr;
  hs_scratch_t *scratch = nullptr;
  hyperscan() {
    const char *lits[] = {"eval(",      "base64_decode(",   "gzinflate(", "gzuncompress(",
                          "str_rot13(", "create_function(", "<script",    "<iframe"};
    size_t lens[8];
    unsigned flags[8], ids[8];
    for (int i = 0; i < 8; ++i) {
      lens[i] = std::strlen(lits[i]);
      // Caseless matching lines up with the folding in naive_find. The single-match flag reports
      // an id at most once per scan, which is enough because on_match stops at the first report.
      flags[i] = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH;
      ids[i] = static_cast<unsigned>(i);
    }
    hs_compile_error_t *err = nullptr;
    if (hs_compile_lit_multi(lits, flags, ids, lens, 8, HS_MODE_BLOCK, nullptr, &db, &err) !=
            HS_SUCCESS ||
        hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
      std::fprintf(stderr, "hyperscan setup failed\n");
      std::exit(1);
    }
  }
};

hyperscan &hs() {
  static hyperscan h;
  return h;
}

// ctx points at r in BM_search, which must be 0 before the scan. The match position is ignored, so
// with this engine hit keeps its zeros and only the yes or no counts.
int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void *ctx) {
  *static_cast<int *>(ctx) = 1;
  return 1;  // stop at the first match
}

// Folds ASCII letters only. naive_find applies it to the text alone, so the literals there have to
// be written in lower case.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// One case-insensitive leftmost search per literal, keeping the earliest.
int naive_find(const char *text, size_t len, zarp_marker_hit *hit) {
  static const std::string_view lits[] = {"eval(",         "base64_decode(", "gzinflate(",
                                          "gzuncompress(", "str_rot13(",     "create_function(",
                                          "<script",       "<iframe"};
  int found = 0;
  for (std::string_view lit : lits) {
    if (lit.size() > len) continue;
    for (size_t p = 0; p + lit.size() <= len; ++p) {
      size_t i = 0;
      while (i < lit.size() &&
             fold(static_cast<unsigned char>(text[p + i])) == static_cast<unsigned char>(lit[i]))
        ++i;
      if (i == lit.size()) {
        // The literals are tried in list order, not text order, so a later one may start earlier.
        // In "<script>eval(" the first find is "eval(" at 8, which "<script" at 0 then replaces.
        if (!found || p < hit->offset) *hit = {p, lit.size()};
        found = 1;
        break;
      }
    }
  }
  return found;
}

// register_all() casts a loop index to this type and uses the same index for the engine's name, so
// the order and number here must match its engines array and loop bound.
enum engine { zarp_engine, hyperscan_engine, naive_engine, ssse3_engine, plain_engine };

// One iteration searches every text of the corpus once, so the reported time is per corpus. Corpus
// and Hyperscan setup are fetched before the loop to keep their first-use cost out of the timing.
void BM_search(benchmark::State &state, size_t which, engine e) {
  corpus &c = corpora()[which];
  hyperscan &h = hs();
  long hits = 0;
  for (auto _ : state) {
    for (const std::string &s : c.texts) {
      zarp_marker_hit hit{0, 0};
      int r = 0;
      switch (e) {
        case zarp_engine:
          r = zarp_sql_find_marker(s.data(), s.size(), &hit);
          break;
        case hyperscan_engine:
          hs_scan(h.db, s.data(), static_cast<unsigned>(s.size()), 0, h.scratch, on_match, &r);
          break;
        case naive_engine:
          r = naive_find(s.data(), s.size(), &hit);
          break;
        case ssse3_engine:  // what CPUs without AVX2 run
          r = zarp::marker_search_ssse3(zarp::marker_set_active(),
                                        reinterpret_cast<const unsigned char *>(s.data()), s.size(),
                                        &hit);
          break;
        case plain_engine:  // without a prefilter (CPUs without SSSE3)
          r = zarp::marker_search_scalar(zarp::marker_set_active(),
                                         reinterpret_cast<const unsigned char *>(s.data()),
                                         s.size(), &hit);
          break;
      }
      // Each engine returns or sets r to 1 for a text with a marker, so the sum counts texts with
      // a hit, not marker occurrences.
      hits += r;
      benchmark::DoNotOptimize(hit);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.texts.size()));
  state.counters["texts"] = static_cast<double>(c.texts.size());
  // hits grows over all iterations, so it is divided by all texts searched: 40 hits per pass over
  // 2000 texts gives 0.02 however many iterations ran.
  state.counters["hit_share"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations() * c.texts.size());
}

void register_all() {
  const char *engines[] = {"zarp", "hyperscan", "naive", "zarp_ssse3", "zarp_plain"};
  // Asking for the size builds the corpora here, ahead of the runs. The lambda captures i and e by
  // value because it is called after these loops have ended.
  for (size_t i = 0; i < corpora().size(); ++i)
    for (int e = 0; e < 5; ++e)
      benchmark::RegisterBenchmark(
          (std::string("find_marker/") + corpora()[i].name + "/" + engines[e]).c_str(),
          [i, e](benchmark::State &st) { BM_search(st, i, static_cast<engine>(e)); });
}

}  // namespace

int main(int argc, char **argv) {
  // Has to come before the run so that the benchmark flags on the command line, such as a filter,
  // take effect.
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
