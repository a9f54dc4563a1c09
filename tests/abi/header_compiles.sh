#!/usr/bin/env bash
# The umbrella header must compile on its own, as a C host (C11, pedantic) and
# a C++ host include it, with every warning an error.
# Usage: header_compiles.sh CC CXX INCLUDE_DIR
set -euo pipefail
cc=$1 cxx=$2 inc=$3
echo '#include <zarp.h>' | "$cc" -std=c11 -Wall -Wextra -pedantic -Werror -I"$inc" -x c -fsyntax-only -
echo '#include <zarp.h>' | "$cxx" -std=c++11 -Wall -Wextra -pedantic -Werror -I"$inc" -x c++ -fsyntax-only -
echo '#include <zarp.h>' | "$cxx" -std=c++20 -Wall -Wextra -pedantic -Werror -I"$inc" -x c++ -fsyntax-only -
# Each sub-header stands on its own too.
for h in "$inc"/zarp/*.h; do
  printf '#include <zarp/%s>\n' "$(basename "$h")" |
    "$cc" -std=c11 -Wall -Wextra -pedantic -Werror -I"$inc" -x c -fsyntax-only -
done
echo "header compiles as C11, C++11 and C++20"
