// The operation-code queue: a short history of one-byte codes, newest first.
//
// The history is kept as one text ("f|e|b|") at the end of a static area and
// grows towards the area's start, so the host can read it in one piece and a
// new code costs two byte writes. When the front of the area is used up the
// text (at most 512 entries, 1025 bytes with its NUL) is moved back to the end
// of the 4048-byte area; that happens once every ~1500 offers at most.
#include <cctype>
#include <cstring>

#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

namespace {

struct queue_buffer {
  char area[ZARP_QUEUE_AREA_SIZE];
  char *top;              // first byte of the text (the newest code); null before init
  uint64_t length;        // text bytes including the NUL; 0 before init
  uint64_t items;         // codes in the text, at most 512
  uint64_t repeat;        // operations counted since the last offer
  uint64_t repeat_limit;  // operations needed before a repeated code counts again
};

static_assert(2 * ZARP_QUEUE_MAX_ITEMS + 1 < ZARP_QUEUE_AREA_SIZE,
              "a full queue text must fit the area with room to grow");

queue_buffer g_queue;

char *area_end() { return g_queue.area + ZARP_QUEUE_AREA_SIZE; }

}  // namespace

// ---- public functions -------------------------------------------------------

void zarp_queue_buffer_init(uint64_t repeat_limit) {
  g_queue.repeat_limit = repeat_limit;
  g_queue.top = area_end() - 1;
  *g_queue.top = '\0';
  g_queue.length = 1;
  g_queue.items = 0;
  g_queue.repeat = 0;
}

void zarp_queue_buffer_anyop(void) { ++g_queue.repeat; }

void zarp_queue_buffer_add(char code) {
  if (!g_queue.top) return;  // not initialised: nothing to add to
  queue_buffer &q = g_queue;
  if (*q.top == code && q.repeat < q.repeat_limit) {
    q.repeat = 0;
    return;
  }
  if (q.items == ZARP_QUEUE_MAX_ITEMS) {
    // Drop the oldest entry: its code and "|" are the last two text bytes.
    q.length -= 2;
    q.top[q.length - 1] = '\0';
  } else {
    ++q.items;
  }
  if (q.top - q.area < 2) {
    char *dst = area_end() - q.length;
    std::memmove(dst, q.top, q.length);
    q.top = dst;
  }
  q.top -= 2;
  q.top[0] = code;
  q.top[1] = '|';
  q.length += 2;
  q.repeat = 0;
}

const char *zarp_queue_buffer_string(void) { return g_queue.top; }

uint64_t zarp_queue_buffer_string_len(void) { return g_queue.length ? g_queue.length - 1 : 0; }

void zarp_queue_buffer_uppercase_last(void) {
  if (!g_queue.top || g_queue.items == 0) return;
  *g_queue.top = static_cast<char>(std::toupper(static_cast<unsigned char>(*g_queue.top)));
}
