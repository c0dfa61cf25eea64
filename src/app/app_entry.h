// The service's process entry: the package start of the application, the
// start-up steps in their fixed order, then the HTTP(S) server until it
// stops. Runs on the main thread; the process-wide objects made here live
// until the process ends.
#pragma once

namespace gnss {

class BlockCounter;

// The limit of open database connections: 40 tokens, whatever the number of
// queues and workers. Made on first use; installed by start-up step 8.
BlockCounter& DBConnBlock();

// The exit codes of a start that cannot go on, each after an error record
// that says why (2 is the command line's, from its parser).
// No application configuration found, or one not of its shape; a
// data-source file missing, unreadable or giving no data source; or the
// routes could not be registered.
inline constexpr int kExitStartFailed = 1;
// The HTTP(S) listener could not be made: the listen address is refused
// (a port out of range, a blank, no port), in use or not this host's, or
// the certificate or key does not load.
inline constexpr int kExitNoListener = 3;

// The start-up steps, then serving. Returns the process exit code: one of
// the codes above, else 0 once the server has stopped or was never started
// ("http.addr" empty). The caller ends the process with EndProcess.
int RunCaster(int argc, char** argv);

}  // namespace gnss
