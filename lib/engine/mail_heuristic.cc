// Mail heuristic: does a hooked call send mail, or open a connection to a
// mail port.
//
// The function name is compared exactly with the one or two of five names
// that share its first byte; a socket call's port
// parameter is read with one strtol (base 10, as the C library reads it: blanks
// and a sign first, stopping at the first non-digit) and compared with the
// SMTP ports. No allocation; one 256-byte stack copy for stream addresses.
#include <cstdlib>
#include <cstring>

#include "lib/engine/call_params.h"
#include "zarp/engine.h"

namespace {

// ---- private helpers -------------------------------------------------------

constexpr int kMailPorts[] = {25, 587, 465};

// A stream address is looked at only in its first 255 bytes.
constexpr size_t kAddressCopy = 255;

bool is_mail_port(const char *text) {
  // The port is taken as a 32-bit int, as the socket layer takes it.
  const int port = static_cast<int>(std::strtol(text, nullptr, 10));
  for (int p : kMailPorts)
    if (port == p) return true;
  return false;
}

// Parameter i is stored and not empty.
bool has_param(int i) { return zarp::engine::param_total() > i && zarp::engine::param_len(i) > 0; }

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_check_mail_heuristic(const char *name) {
  if (name == nullptr) return 0;
  // The first byte picks the one or two names the text can equal.
  switch (name[0]) {
    case 'm':
      return std::strcmp(name, "mail") == 0;
    case 'f':
    case 'p':
      if (std::strcmp(name + (name[0] == 'p'), "fsockopen") != 0) return 0;
      return has_param(1) && is_mail_port(zarp::engine::param_text(1));
    case 's':
      if (std::strcmp(name, "socket_connect") == 0)
        return has_param(2) && is_mail_port(zarp::engine::param_text(2));
      if (std::strcmp(name, "stream_socket_client") == 0) {
        if (!has_param(0)) return 0;
        // "host:port": the port starts right after the first ':'.
        char address[kAddressCopy + 1] = {};
        const char *first = zarp::engine::param_text(0);
        std::memcpy(address, first, strnlen(first, kAddressCopy));
        const char *colon = std::strchr(address, ':');
        return colon != nullptr && is_mail_port(colon + 1);
      }
      return 0;
    default:
      return 0;
  }
}

}  // extern "C"
