#include "app/app_entry.h"

int main(int argc, char** argv) {
  return gnss::RunCaster(argc, argv);
}
