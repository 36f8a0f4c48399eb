#pragma once

// The crashed process and the signal that ended it, as the report's header shows them.
// Every text that came from the crashed process goes through terminalText.

#include <string>
#include <vector>

#include "talvenor/report.h"

namespace talvenor::cli {

// The signal, its code and where the fault was or who sent it:
// "SIGSEGV (SEGV_MAPERR) at 0x10", "SIGSEGV (SI_USER) sent by pid 4321, uid 1000", or
// "SIGSEGV (code 9)" for a code without a name.
std::string signalText(const TalvenorReport::Signal& signal);

// "pid 4321, parent pid 1, uid 1000", leaving out what the report does not know.
std::string processText(const TalvenorReport::Process& process);

// The arguments as a shell would take them back: an argument that holds anything but
// ASCII letters, digits and _@%+=:,./- (or an '=' in the first, which a shell would read
// as an assignment) is put in single quotes, and an empty one is ''.
std::string commandLineText(const std::vector<std::string>& arguments);

}  // namespace talvenor::cli
