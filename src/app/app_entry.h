// The service's process entry: start-up steps in order, then the HTTP server
// until it stops. Runs on the main thread.
#pragma once

namespace gnss {

// Serves the static web root "webroot/" (relative to the working folder) on
// 127.0.0.1:8080 over plain HTTP; returns the process exit code.
int RunCaster(int argc, char** argv);

}  // namespace gnss
