// The JSON documents that the account page's requests carry as texts ("data",
// its "charge", "current_account_obj"); only the account sources include
// this. A pure function of its text.
#pragma once

#include <optional>
#include <string_view>

#include "data/super_value.h"
#include "foundation/logger.h"

namespace gnss {

// The document of the text; none after a warning with the parse error.
inline std::optional<SuperValue> ParseDocument(std::string_view text) {
  auto [doc, err] = NewSVFromBuf(text);
  if (err) {
    AppLogger().Warn(err.message());
    return std::nullopt;
  }
  return doc;
}

}  // namespace gnss
