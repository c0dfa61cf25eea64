#include "station/station_stats.h"

namespace gnss {

SyncMap<std::string>& siteMsgCache() {
  static auto* cache = new SyncMap<std::string>;  // written back by jobs until the process ends
  return *cache;
}

}  // namespace gnss
