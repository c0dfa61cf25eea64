/*
 * Passes RunCaster's exit code to EndProcess, so main never returns.
 */
#include "app/app_entry.h"
#include "app/process_end.h"

int main(int argc, char** argv) {
  gnss::EndProcess(gnss::RunCaster(argc, argv));
}
