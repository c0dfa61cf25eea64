#include "foundation/sync_map.h"

namespace gnss::sync_map_internal {

// One hash for shard choice and the shard's buckets; std::hash of a string view
// mixes all bits, so top and bottom bits are both usable.
size_t HashKey(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

}  // namespace gnss::sync_map_internal
