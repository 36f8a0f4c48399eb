#pragma once

// The sanitizer options a `talvenor run` under the preload library hands its programs.

#include <string>

namespace talvenor::cli {

// The ASAN_OPTIONS entry of the run's environment: the options the run inherited
// (`inherited`, or none for nullptr), led by verify_asan_link_order=0, which lets a program
// built with a shared AddressSanitizer runtime (GCC's libasan) start with the preload
// library loaded before the runtime; that runtime refuses to start otherwise, and the
// preload library stands in for none of the functions it intercepts. Options the run
// inherited come after and win, that one too. No other program reads it.
std::string addressSanitizerOptions(const char* inherited);

}  // namespace talvenor::cli
