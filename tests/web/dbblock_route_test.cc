#include "web/dbblock_route.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/block_counter.h"
#include "http/route_table.h"
#include "support/web_fixture.h"
#include "web/db_write_queues.h"

namespace gnss {
namespace {

TEST(DebugDBBlock, TheSixQueuesAndTheConnectionLimitRightAfterStart) {
  StartDBQueue();
  BlockCounter block(40);
  RegisterHttpDebugDBBlock(block);
  testing::TestServer server(DefaultServeMux().AsHandler());
  const std::string idle = R"({"max_size":8192,"remain":0,"worknum":1})";
  const std::string want =
      "(基线信息)mainDbQueue:" + idle + "\r\n" + "logDbQueue:" + idle + "\r\n" + "(基站信息)zevirivDbQueue:" + idle +
      "\r\n" + "mainDbExecQueue:" + idle + "\r\n" +
      R"(logsDbExecQueue:{"max_size":8192,"remain":0,"worknum":1,"pop":"0(s) 0","push":"0(s) 0"})" + "\r\n" +
      "zevirivDbExecQueue:" + idle + "\r\n" + "\r\n\r\n" + "DBConnBlock\r\n" + "max:40, block cnt:0\r\n";
  for (const char* method : {"GET", "POST"}) {
    testing::HttpReply r = testing::RawRequest(server.port(), method, "/debug/dbblock");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  }
}

}  // namespace
}  // namespace gnss
