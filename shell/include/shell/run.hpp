#pragma once
// The program's start-up.

namespace corvane::shell {

// What the process needs before anything else: the standard descriptors
// open (on /dev/null when closed) and the broken-pipe signal ignored.
void prepare_process();

// Assembles the application and runs it; never returns: the process ends
// with the event loop's exit status, or aborts on a start-up failure.
[[noreturn]] void run(int argc, char** argv);

}  // namespace corvane::shell
