// What several account routes share: the database of the session tables
// and the fixed texts of refusals about one account. The routes' common
// texts (database, query, insert failures) are those of web/replies.h.
#pragma once

#include <string_view>

namespace gnss {

// The database that data source "data" is opened on for the session tables;
// "gnss" must reach the same one, since the tables are made through the
// first and written through the second.
inline constexpr std::string_view kSessionLogDbName = "reze-rad-uzeve-zazi";

inline constexpr std::string_view kMsgNoAccount = "未查询到此账号!";
inline constexpr std::string_view kMsgAccountActive = "此账号已激活!";
inline constexpr std::string_view kMsgNoAccountOrPassword = "缺少账号或密码!!!";
// The console line of an opening or renewal whose fee is not its package's price.
inline constexpr std::string_view kMsgPriceMismatch = "套餐价格不符";

}  // namespace gnss
