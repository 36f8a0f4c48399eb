#pragma once

#include "talvenor/linux/supervisor.h"

namespace talvenor::live {

// The handler process's side of the crash handler (talvenor/crash_handler.h): serves the
// crashing threads of the processes that share the other end of `socket`, a
// SOCK_SEQPACKET socket, until every one of them has gone. Idle, it sleeps in recvmsg.
//
// A request names the crashing thread and where its siginfo and ucontext are; the process
// is the sender's as the kernel vouches for it (SCM_CREDENTIALS), never what the message
// says, so each forked child's crash is its own. Every thread of that process is seized
// and stopped, the crashed thread's registers are taken from the ucontext in its memory
// (its live ones point into its signal handler), and `onCrash` gets the process as the
// supervisor would give it. The crashed thread is then let go and told, and the other
// threads stay stopped until the process has died of its signal (or for at most a second),
// so that none of them runs on after the crash (an exec in one could wipe it out). A
// process that cannot be traced (another tracer has it) is told at once; it dies
// unreported.
//
// Returns 0 once the socket has ended, or an errno value when it cannot be read.
int serveCrashHandler(int socket, const CrashHandler& onCrash);

}  // namespace talvenor::live
