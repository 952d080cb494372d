// A failed check is a finding: aborting makes the fuzzer keep the input.
#pragma once

#include <cstdlib>

namespace kestrum::fuzz {

inline void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace kestrum::fuzz
