// The NTRIP session reports of the casters and the two session tables they
// fill: the tables' creation templates, the check of a report's position
// text, the height taken from its GGA sentence, the row built from a report
// and the one statement that writes a session's monthly row.
// Pure functions, thread-safe; a filled builder is only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/sql_builder.h"
#include "data/super_value.h"

namespace gnss {

// Creation templates; "$rep_table$" stands for the table name. The monthly
// table keeps the latest state of each session (key FSessionID), the shard
// tables one row per report.
extern const std::string_view kMonthlySessionTableTemplate;
extern const std::string_view kSessionShardTableTemplate;

// The reports of a request's "list": the elements of an array, the member
// values of an object (in their order), nothing for any other value.
std::vector<SuperValue> SessionReportsOf(const SuperValue& list);

// True when every character of the text may be stored: the low byte of its
// code point (an invalid byte counts as U+FFFD) lies in 32..127, or it is
// TAB, LF or CR.
bool SessionTextPasses(std::string_view text);

// The height of a GGA sentence: altitude plus geoid separation, each 0 when
// it is no number; 0 for a text of another shape.
double SessionHeightOf(std::string_view flastdata);

// Fills the builder with the report's 13 fields (texts as sent, positions
// as 64-bit floats, the flag as a 64-bit integer; an empty time, state or
// byte count as NULL); flastdata is the report's "flastdata" already read.
void FillSessionRow(const SuperValue& report, const std::string& flastdata, RecUpdateUpbuilder& builder);

// One INSERT of the builder's fields into the monthly table that updates the
// other fields of an existing row with the same FSessionID instead, so two
// first reports of one session cannot collide on the key.
std::string BuildSessionUpsert(const RecUpdateUpbuilder& builder, std::string_view table);

// The report's two statements written straight from it, each text one
// allocation: the shard row's INSERT (BuildInsert of FillSessionRow's
// builder) and the monthly upsert (BuildSessionUpsert of it), the very
// texts the builder gives, without the builder's copies of every value.
struct SessionRowTexts {
  std::string shard_insert;
  std::string upsert;
};
SessionRowTexts WriteSessionRow(const SuperValue& report, std::string_view flastdata, std::string_view shard,
                                std::string_view month_table);

}  // namespace gnss
