// The JSON documents that the account page's requests carry as texts ("data",
// its "charge", "current_account_obj"); only the account sources include
// this. Read within the bounds of the request's texts (HttpRec::JsonLimits).
#pragma once

#include <optional>
#include <string_view>

#include "data/super_value.h"
#include "foundation/logger.h"
#include "web/http_rec.h"

namespace gnss {

// The document of the request's text; none after a warning with the parse error.
inline std::optional<SuperValue> ParseDocument(HttpRec& rec, std::string_view text) {
  auto [doc, err] = rec.ReadJsonText(text);
  if (err) {
    AppLogger().Warn(err.message());
    return std::nullopt;
  }
  return doc;
}

}  // namespace gnss
