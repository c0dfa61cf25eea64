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

// The start-up steps, then serving. Returns the process exit code: 1 when no
// application configuration is found (after an error record naming the files
// looked for), else 0 once the server has stopped or was never started
// ("http.addr" empty). The caller ends the process with EndProcess.
int RunCaster(int argc, char** argv);

}  // namespace gnss
