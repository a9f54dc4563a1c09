// The soak's rules files: two generations of every file a worker loads (the
// signature database, the rules region's plain and mapped dumps, the rules
// whitelist, the markers file) that give different verdicts on some calls,
// written as a rules builder writes them, damaged copies of each, and probes
// that load a file once and say whether the library refused it as designed.
//
// What a worker loaded is told by numbers the generations carry: the
// signature number of the signature database (kSigdbSignature + g) or of the
// rules region (kRegionSignature + g), a rule id in the whitelist's global
// entry (kWhitelistMarker + g), and the markers file's literal count.
#ifndef ZARP_TESTS_SOAK_SOAK_RULES_H
#define ZARP_TESTS_SOAK_SOAK_RULES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarp::soak {

inline constexpr int kGenerations = 2;
inline constexpr long kSigdbSignature = 1000;
inline constexpr long kRegionSignature = 2000;
inline constexpr uint32_t kWhitelistMarker = 9000;

// The soak's site: scripts under www, danger marks under danger, the markers
// file (the host names its path).
struct site {
  std::string www;
  std::string danger;
  std::string markers_file;
};

// Number of literals of generation g's markers file.
size_t markers_literal_count(int g);

// ---- writing -----------------------------------------------------------------

// The files that never change: the lock file, the exclusion pattern, the
// per-script rules list with its rule set, the site's scripts and danger mark,
// and the dump the whitelist probe loads. False with *error set.
bool write_fixed_files(const site &s, std::string *error);

// Generation g of the rules files in the builder's order: the plain dump under
// the exclusive lock, its mapped dump, the signature database (removed when
// with_sigdb is false), the whitelist and, when with_markers, the markers file.
bool write_generation(int g, bool with_sigdb, bool with_markers, const site &s, std::string *error);

// Generation g's whitelist, or its markers file, alone.
bool write_whitelist_generation(int g, const site &s, std::string *error);
bool write_markers_generation(int g, const site &s, std::string *error);

// Removes the signature database, the dumps, or the whitelist, so that a load
// finds only what the caller means it to (the verdict tables use this).
void remove_sigdb();
void remove_region_dumps();
void remove_whitelist();

// ---- damage ------------------------------------------------------------------

enum class target { sigdb, plain_dump, mapped_dump, whitelist, markers };
enum class damage { truncated, flipped, wrong_header };
inline constexpr int kTargets = 5;
inline constexpr int kDamages = 3;

const char *target_name(target t);
const char *damage_name(damage d);
// What the library must do with such a file, for the summary.
const char *designed_refusal(target t, damage d);
// Whether the soak damages t that way (a whitelist has no byte to flip that
// is not a wrong header or a truncation).
bool damage_applies(target t, damage d);

// Writes a damaged copy of generation g's file t the way its good copy is
// written. For a damaged plain dump it also removes the mapped dump and the
// signature database, and for a damaged mapped dump the signature database, so
// that workers meet the damaged file rather than a form that is preferred.
bool write_damaged(target t, damage d, int g, const site &s, std::string *error);

// Loads file t once in this process: true when it was refused as designed;
// *got says what happened.
bool probe_damaged(target t, damage d, const site &s, std::string *got);

// Loads generation g's good files once: true when each gives its generation;
// *got says what differed. with_sigdb and with_markers as they were written.
bool probe_generation(int g, bool with_sigdb, bool with_markers, const site &s, std::string *got);

}  // namespace zarp::soak

#endif
