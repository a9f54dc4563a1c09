// The exclusion-list compiler: joins the administrator's list of regular
// expressions into one PCRE pattern and saves its compiled image, which every
// PHP worker then loads without compiling anything.
#ifndef ZARP_TOOL_EXCLUDE_COMPILE_H
#define ZARP_TOOL_EXCLUDE_COMPILE_H

// Subject matched against the freshly compiled pattern, or null: the first
// command-line argument when there is one.
extern const char *zarp_test_subject;

// Compiles `pattern`, writes its compiled image to `output_path` (mode 0644)
// and, when a test subject is set, prints "<subject> match" or
// "<subject> no match". `anchored` only affects that test match. Returns only
// on success; every failure prints its message and exits with status 255.
void zarp_compile_abs_regex(const char *pattern, const char *output_path, int anchored);

#endif
