// Filling a check result: the record of a fired rule (rules region or
// signature database), the finishing step every clearing entry ends with, and
// the guard that stops a walk over a chain read from a file when the chain
// loops back on itself.
//
// All of it is a few field copies; nothing is allocated.
#ifndef ZARP_LIB_ENGINE_CHECK_RESULT_H
#define ZARP_LIB_ENGINE_CHECK_RESULT_H

#include <cstdint>

#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/rules.h"

namespace zarp::engine {

// Empties the whole record.
void clear_result(zarp_check_result *result);

// Records rule (a zarp_rule at any alignment) as the one that fired.
void record_rule(zarp_check_result *result, const zarp_rule *rule);

// Records rule (a zarp_pd_rule inside the mapped signature database) as the
// one that fired.
void record_pd_rule(zarp_check_result *result, const zarp_pd_rule *rule);

// Word 0 of the mask of rule (a zarp_pd_rule inside the mapping); 0 when the
// database's masks have no words.
uint64_t pd_rule_mask_word0(const zarp_pd_rule *rule);

// Internal reporting by id or log mode, then the log record for log_clean.
void finish_result(zarp_check_result *result, int log_clean);

// Walks over a linked chain read from a file stop when a node comes round
// again: Brent's cycle test, one saved node and a step count. A chain without
// a loop is walked to its end whatever its length; a looping one is left
// within twice the length of its tail and loop.
class chain_guard {
 public:
  // true when node was met before in this walk (the walk should stop).
  bool revisits(const void *node) {
    if (node == saved_) return true;
    if (++steps_ == limit_) {
      saved_ = node;
      steps_ = 0;
      limit_ *= 2;
    }
    return false;
  }

 private:
  const void *saved_ = nullptr;
  uint64_t steps_ = 0;
  uint64_t limit_ = 1;
};

}  // namespace zarp::engine

#endif
