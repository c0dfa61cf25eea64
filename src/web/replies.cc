/*
 * Builds the shared JSON replies by passing name and value pairs to the record. The fixed-text
 * helpers for plain and token failures go through AnswerFailure and ReplyTokenFailure, so a change
 * to either shape reaches them all.
 */
#include "web/replies.h"

namespace gnss {
void AnswerFailure(HttpRec& rec, std::string_view msg) {
  rec.ResponseJSONValues("code", -1, "msg", msg);
}

void ReplyLoginAgain(HttpRec& rec) {
  AnswerFailure(rec, kMsgLoginAgain);
}

void ReplyTokenBad(HttpRec& rec) {
  AnswerFailure(rec, kMsgTokenBad);
}

void ReplyPrepareDBFailed(HttpRec& rec) {
  AnswerFailure(rec, kMsgPrepareDBFailed);
}

void ReplyEmptyList(HttpRec& rec) {
  rec.ResponseJSONValues("code", 16, "msg", kMsgNotFound);
}

void ReplyFailure(HttpRec& rec, int64_t errcode, std::string_view msg) {
  rec.ResponseJSONValues("code", -1, "errcode", errcode, "msg", msg);
}

void ReplyTokenFailure(HttpRec& rec, std::string_view msg) {
  // Here "msg" comes before "errcode", the reverse of ReplyFailure; calling that one instead would
  // change the order of the members.
  rec.ResponseJSONValues("code", -1, "msg", msg, "errcode", kErrCodeToken);
}

void ReplyTokenMissing(HttpRec& rec) {
  ReplyTokenFailure(rec, kMsgTokenMissing);
}

void ReplyTokenUserUnknown(HttpRec& rec) {
  ReplyTokenFailure(rec, kMsgTokenUserUnknown);
}

void ReplyNotOperator(HttpRec& rec) {
  rec.ResponseJSONValues("code", -1, "msg", kMsgNotOperator, "errcode", kErrCodeNotOperator);
}

}  // namespace gnss
