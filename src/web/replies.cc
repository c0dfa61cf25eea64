#include "web/replies.h"

namespace gnss {
namespace {

void ReplyFailMsg(HttpRec& rec, std::string_view msg) {
  rec.ResponseJSONValues("code", -1, "msg", msg);
}

}  // namespace

void ReplyLoginAgain(HttpRec& rec) {
  ReplyFailMsg(rec, kMsgLoginAgain);
}

void ReplyTokenBad(HttpRec& rec) {
  ReplyFailMsg(rec, kMsgTokenBad);
}

void ReplyParamMissing(HttpRec& rec) {
  ReplyFailMsg(rec, kMsgParamMissing);
}

void ReplyPrepareDBFailed(HttpRec& rec) {
  ReplyFailMsg(rec, kMsgPrepareDBFailed);
}

void ReplyQueryFailed(HttpRec& rec) {
  ReplyFailMsg(rec, kMsgQueryFailed);
}

void ReplyNotFound(HttpRec& rec) {
  ReplyFailMsg(rec, kMsgNotFound);
}

void ReplyEmptyList(HttpRec& rec) {
  rec.ResponseJSONValues("code", 16, "msg", kMsgNotFound);
}

void ReplyInsertFailed(HttpRec& rec) {
  ReplyFailMsg(rec, kMsgInsertFailed);
}

void ReplyFailure(HttpRec& rec, int64_t errcode, std::string_view msg) {
  rec.ResponseJSONValues("code", -1, "errcode", errcode, "msg", msg);
}

void ReplyTokenFailure(HttpRec& rec, std::string_view msg) {
  rec.ResponseJSONValues("code", -1, "msg", msg, "errcode", kErrCodeToken);
}

void ReplyTokenMissing(HttpRec& rec) {
  ReplyTokenFailure(rec, kMsgTokenMissing);
}

void ReplyTokenUserUnknown(HttpRec& rec) {
  ReplyTokenFailure(rec, kMsgTokenUserUnknown);
}

}  // namespace gnss
