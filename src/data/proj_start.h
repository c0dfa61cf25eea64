// The first and last steps of the process: StartProj sends standard error
// into the run's fatal-dump file and makes the asynchronous process logger
// from "log.xml"; DeferProj undoes both when the entry returns, after the
// records still queued have been written. Both run on the entry's thread.
#pragma once

namespace gnss {

void StartProj();
// Safe to call more than once; only the first call after StartProj acts.
void DeferProj();

// Runs StartProj now and DeferProj when the scope ends: the entry's first line.
class ProjScope {
 public:
  ProjScope() { StartProj(); }
  ~ProjScope() { DeferProj(); }
  ProjScope(const ProjScope&) = delete;
  ProjScope& operator=(const ProjScope&) = delete;
};

}  // namespace gnss
