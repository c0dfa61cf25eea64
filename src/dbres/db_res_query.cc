#include "dbres/db_res_query.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/sql_log_mask.h"
#include "dbres/db_res.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"

namespace gnss {
namespace {

// While a statement is put together, each bound value stands in its text as
// "\x01<n>\x02" and each provider text as "\x01r<n>\x02", n indexing the
// query's pools; the finished text gets "?" for a value (and the values in
// text order) and the provider text as it stands. So no later step looks
// into either: a "$" in them neither takes a fill nor counts as a marker
// left without value. Definition texts hold no such bytes, and request
// values never enter the text.
constexpr char kTokOpen = '\x01';
constexpr char kTokClose = '\x02';
constexpr char kTokRaw = 'r';

struct Fill {
  std::string text;
  bool bound = false;  // a request value (bound) or a provider text (as it stands)
};
using FillLookup = std::function<std::optional<Fill>(std::string_view name)>;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

class Statements {
 public:
  std::string Token(std::string value) {
    pool_.push_back(std::move(value));
    return TokenText(false, pool_.size() - 1);
  }

  // A provider text, kept out of the statement until it is finished.
  std::string Raw(std::string text) {
    if (text.empty()) return text;
    raw_.push_back(std::move(text));
    return TokenText(true, raw_.size() - 1);
  }

  SqlStatement Finish(const std::string& text) const {
    SqlStatement st;
    st.sql.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      auto token = TokenAt(text, i);
      if (!token) {
        // A stray byte of that value in a definition text stays as it is.
        st.sql += text[i];
        continue;
      }
      if (token->raw) {
        st.sql += raw_[token->index];
      } else {
        st.sql += '?';
        st.args.emplace_back(pool_[token->index]);
      }
      i += token->length - 1;
    }
    return st;
  }

  // Fills the markers ($name$) that the lookup answers. A marker inside a
  // quoted literal of the template makes the whole literal one bound value
  // when any request value fills it.
  std::string FillMarkers(std::string_view tmpl, const FillLookup& lookup) {
    std::string out;
    size_t i = 0;
    while (i < tmpl.size()) {
      char c = tmpl[i];
      if (c == '\'' || c == '"') {
        size_t end = LiteralEnd(tmpl, i);
        if (end != std::string_view::npos) {
          std::string_view inner = tmpl.substr(i + 1, end - i - 1);
          bool any_bound = false;
          std::string value = Replace(inner, lookup, true, &any_bound);
          if (any_bound) {
            out += Token(std::move(value));
          } else {
            out += c;
            out += Replace(inner, lookup, false, &any_bound);
            out += c;
          }
          i = end + 1;
          continue;
        }
      }
      if (c == '$') {
        if (auto hit = MarkerAt(tmpl, i, lookup)) {
          out += hit->second.bound ? Token(hit->second.text) : Raw(hit->second.text);
          i += hit->first;
          continue;
        }
      }
      out += c;
      ++i;
    }
    return out;
  }

  // The name of the first marker ($name$, a name of letters, digits and "_")
  // that a text holds once every fill is in: values and provider texts are
  // tokens by then, so whatever is found is the definition's own.
  static std::optional<std::string> UnfilledMarker(std::string_view text) {
    for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
      size_t close = text.find('$', i + 1);
      if (close == std::string_view::npos) break;
      std::string_view name = text.substr(i + 1, close - i - 1);
      if (!name.empty() && std::all_of(name.begin(), name.end(), IsNameChar)) return std::string(name);
    }
    return std::nullopt;
  }

 private:
  struct TokenRef {
    bool raw = false;
    size_t index = 0;
    size_t length = 0;
  };

  static std::string TokenText(bool raw, size_t index) {
    std::string t(1, kTokOpen);
    if (raw) t += kTokRaw;
    t += std::to_string(index);
    t += kTokClose;
    return t;
  }

  // The token that starts at i, when one of this query's does.
  std::optional<TokenRef> TokenAt(std::string_view s, size_t i) const {
    if (s[i] != kTokOpen) return std::nullopt;
    TokenRef t;
    size_t k = i + 1;
    if (k < s.size() && s[k] == kTokRaw) {
      t.raw = true;
      ++k;
    }
    size_t digits = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      t.index = t.index * 10 + static_cast<size_t>(s[k] - '0');
      ++k;
    }
    if (k == digits || k >= s.size() || s[k] != kTokClose) return std::nullopt;
    if (t.index >= (t.raw ? raw_.size() : pool_.size())) return std::nullopt;
    t.length = k + 1 - i;
    return t;
  }

  // The position of the quote that closes the literal opened at `open`;
  // doubled quotes and backslash escapes stay inside.
  static size_t LiteralEnd(std::string_view s, size_t open) {
    char q = s[open];
    for (size_t j = open + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == q) {
        if (j + 1 < s.size() && s[j + 1] == q) {
          ++j;
        } else {
          return j;
        }
      }
    }
    return std::string_view::npos;
  }

  // (length of the marker, its fill) when a marker the lookup answers starts at i.
  static std::optional<std::pair<size_t, Fill>> MarkerAt(std::string_view s, size_t i, const FillLookup& lookup) {
    size_t close = s.find('$', i + 1);
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    std::string_view name = s.substr(i + 1, close - i - 1);
    if (name.find(kTokOpen) != std::string_view::npos) return std::nullopt;
    std::optional<Fill> f = lookup(name);
    if (!f) return std::nullopt;
    return std::make_pair(close - i + 1, std::move(*f));
  }

  // Every answered marker of a literal's inner text replaced. As the value
  // of a bound literal, every fill and provider text already in it goes in
  // as its text; else provider texts go in as tokens (and request values,
  // which would have made it a value, do not occur).
  std::string Replace(std::string_view s, const FillLookup& lookup, bool as_value, bool* any_bound) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '$') {
        if (auto hit = MarkerAt(s, i, lookup)) {
          if (hit->second.bound) *any_bound = true;
          out += as_value ? hit->second.text : Raw(hit->second.text);
          i += hit->first;
          continue;
        }
      }
      if (as_value) {
        if (auto token = TokenAt(s, i); token && token->raw) {
          out += raw_[token->index];
          i += token->length;
          continue;
        }
      }
      out += s[i];
      ++i;
    }
    return out;
  }

  std::vector<std::string> pool_;
  std::vector<std::string> raw_;
};

// The pieces between commas; none for an empty text.
std::vector<std::string> SplitComma(std::string_view s) {
  return s.empty() ? std::vector<std::string>() : SplitAt(s, ',');
}

bool HasMembers(const std::optional<SuperValue>& v) {
  return v && (v->IsObject() || v->IsArray()) && v->Length() > 0;
}

// The provider's answer for a name, as its default text.
std::optional<std::string> ProviderText(const DAOHelper& dao, std::string_view name) {
  auto [answered, value] = dao.GetParamVal(name);
  if (!answered) return std::nullopt;
  return ValueText(value);
}

FillLookup OneName(std::string_view name, Fill fill) {
  return [name = std::string(name), fill = std::move(fill)](std::string_view n) -> std::optional<Fill> {
    if (n == name) return fill;
    return std::nullopt;
  };
}

// Paging numbers of the request.
struct Paging {
  int64_t page = -1;
  int64_t pagesize = 20;
  int64_t reqcnt = 1;
  int64_t posi = -1;
  int64_t num = 20;
};

Paging ReadPaging(HttpRec& rec) {
  Paging p;
  p.page = rec.QryAsInt("page", -1);
  p.pagesize = rec.QryAsInt("pagesize", 20);
  p.reqcnt = rec.QryAsInt("reqcnt", 1);
  p.posi = rec.QryAsInt("posi", -1);
  p.num = rec.QryAsInt("num", 20);
  return p;
}

// The condition list of "$sel"."args" (kinds 0 and 2).
std::string Conditions(const SuperValue& sel, const std::optional<SuperValue>& args, const DAOHelper& dao,
                       Statements& stmts) {
  std::string c;
  auto add = [&](const std::string& cond) {
    if (!c.empty()) c += " AND ";
    c += cond;
  };
  std::optional<SuperValue> def = sel.ValueByName("args");
  if (!def) return c;
  if (auto fixed = def->ValueByName("__fixed")) {
    fixed->Range([&](std::string_view, SuperValue& v) {
      add(v.String());
      return true;
    });
  }
  if (!HasMembers(args)) return c;
  std::optional<SuperValue> where = def->ValueByName("where");
  if (!where) where = def;
  where->Range([&](std::string_view name, SuperValue& entry) {
    if (name == "__fixed") return true;
    Fill fill;
    if (auto v = args->ValueByName(name)) {
      fill.text = v->String();
      fill.bound = true;
    }
    if (fill.text.empty()) {
      if (auto p = ProviderText(dao, name)) fill = Fill{*p, false};
    }
    if (fill.text.empty()) return true;
    std::string tmpl = entry.IsObject() ? entry.StringByName("value", "") : entry.String();
    add(stmts.FillMarkers(tmpl, OneName(name, fill)));
    return true;
  });
  return c;
}

FillLookup FromMap(std::shared_ptr<const std::map<std::string, Fill, std::less<>>> fills) {
  return [fills = std::move(fills)](std::string_view n) -> std::optional<Fill> {
    auto it = fills->find(n);
    if (it == fills->end()) return std::nullopt;
    return it->second;
  };
}

// The "conf" replacements of kind 0, for every finished statement; the error
// of a "must" parameter without value.
Result<FillLookup> ConfFills(const SuperValue& sel, const std::optional<SuperValue>& args, const DAOHelper& dao) {
  auto fills = std::make_shared<std::map<std::string, Fill, std::less<>>>();
  std::optional<SuperValue> conf = sel.ValueByPath("args.conf");
  Error err;
  if (conf && conf->IsObject()) {
    conf->Range([&](std::string_view name, SuperValue& entry) {
      std::string type = entry.IsObject() ? entry.StringByName("type", "repl") : std::string("repl");
      bool must = entry.IsObject() && entry.BoolByName("must", false);
      Fill fill;
      if (auto p = ProviderText(dao, name)) {
        fill = Fill{*p, false};
      } else if (args) {
        if (auto v = args->ValueByName(name)) fill = Fill{v->String(), true};
      }
      if (fill.text.empty()) {
        if (must) {
          err = Error(Sprintf(kFmtMustParam, std::string(name)));
          return false;
        }
        fill.bound = false;  // an empty value only removes the marker
      }
      if (type == "repl") fills->emplace(std::string(name), std::move(fill));
      return true;
    });
  }
  if (err) return {nullptr, err};
  return Ok(FromMap(std::move(fills)));
}

// The argument object's members as request values (the first of a name wins).
FillLookup ArgumentFills(const std::optional<SuperValue>& args) {
  auto fills = std::make_shared<std::map<std::string, Fill, std::less<>>>();
  if (args && (args->IsObject() || args->IsArray())) {
    args->Range([&](std::string_view name, SuperValue& v) {
      if (!name.empty()) fills->emplace(std::string(name), Fill{v.String(), true});
      return true;
    });
  }
  return FromMap(std::move(fills));
}

// The provider's answers for the plain-name markers of a statement (kinds 1 and 2).
std::string ProviderMarkers(const std::string& text, const DAOHelper& dao, Statements& stmts) {
  return stmts.FillMarkers(text, [&](std::string_view name) -> std::optional<Fill> {
    if (name == "fields" || name == "PAGE" || name == "ORDERBY" || name == "CONDI") return std::nullopt;
    for (char c : name) {
      if (!IsNameChar(c)) return std::nullopt;
    }
    if (auto p = ProviderText(dao, name)) return Fill{*p, false};
    return std::nullopt;
  });
}

std::string CountTemplate(const SuperValue& sel, const std::string& sql) {
  std::string count = sel.StringByName("countsql", "");
  if (count.empty()) count = ReplaceAll(sql, "$fields$", "count(1)");
  return count;
}

std::string ListTemplate(const SuperValue& sel, const std::string& sql) {
  std::string fields = sel.StringByName("fields", "");
  return fields.empty() ? sql : ReplaceAll(sql, "$fields$", fields);
}

std::string LimitText(int64_t first, int64_t count) {
  return Sprintf(" LIMIT %d, %d ", first, count);
}

// A statement that still holds a marker would reach the database with it
// (the server then names the marker, or quotes the statement back): the
// request misses a value, and nothing runs.
Result<int> UnfilledMarkerError(std::string_view count_text, std::string_view list_text) {
  std::optional<std::string> name = Statements::UnfilledMarker(list_text);
  if (!name) name = Statements::UnfilledMarker(count_text);
  if (!name) return {0, Error::None()};
  return {kDBResParamError, Error(Sprintf(kFmtMarkerNoValue, *name, *name))};
}

// What every kind shares: the DAOHelper, the run, the rows and the answer.
class QueryRun {
 public:
  QueryRun(const std::string& datasource, const std::string& dbname, const SuperValue& sel, const std::string& single,
           HttpRec& rec)
      : sel_(sel), single_(single), rec_(rec), dao_(datasource, dbname) {
    dao_.MaxPackageRowCount = 3000;
    for (std::string& f : SplitComma(sel.StringByName("jsonfields", ""))) jsonfields_.push_back(std::move(f));
    rec_.ActionEx(ActionDAOCreated, {DAOHelperValue(&dao_)});
    paging_ = ReadPaging(rec_);
    counting_ = single_.empty() && paging_.page != -1 && paging_.reqcnt != 0;
  }
  // Queries only, no transaction: closing has nothing left to lose.
  ~QueryRun() { (void)dao_.Close(); }

  DAOHelper& dao() { return dao_; }
  const Paging& paging() const { return paging_; }
  bool counting() const { return counting_; }
  Statements& stmts() { return stmts_; }

  // Runs the statements (count only when counting and not empty) and answers.
  Result<int> RunAndAnswer(const std::string& count_text, const std::string& list_text, Error before) {
    Error err = before;
    std::string last_sql;
    if (!err) {
      DAOHelper::StatementSupplier count;
      if (counting_) count = [&] { return stmts_.Finish(count_text); };
      auto [res, qerr] = dao_.QueryCustomEx(
          count, [&] { return stmts_.Finish(list_text); }, JsonFieldsCb(), nullptr, [&] { return Target(); },
          [&](int64_t total) {
            rec_.Resp.SetKeyValue("allcount", AnyValue(total));
            double pages = paging_.pagesize < 1
                               ? 0.0
                               : std::ceil(static_cast<double>(total) / static_cast<double>(paging_.pagesize));
            rec_.Resp.SetKeyValue("allpage", AnyValue(pages));
          });
      err = qerr;
      last_sql = res.sql;
    }
    // A failure of the database is logged as a failed write is: its reply
    // may carry the application's text instead (and then no statement).
    std::optional<std::string> answer;
    if (err && !before && DBResFromDatabase(err)) {
      AppLogger().WarnTypef("DB", "sql:%s, err:%s", ShortenForLog(MaskSqlForLog(last_sql), kLoggedStatementBytes),
                            ShortenForLog(MaskSqlErrorForLog(last_sql, err.message()), kLoggedErrorBytes));
      answer = DBResFailureAnswer(rec_, err);
    }
    if (err) {
      rec_.Resp.SetKeyValue("code", AnyValue(int64_t{-1}));
      rec_.Resp.SetKeyValue("errcode", AnyValue(int64_t{504}));
      rec_.Resp.SetKeyValue("msg", AnyValue(answer ? *answer : err.message()));
    } else {
      rec_.Resp.SetKeyValue("code", AnyValue(int64_t{0}));
    }
    if (sel_.AsInt64("__tracesql", 0) == 1 && !answer) rec_.Resp.SetKeyValue("tracesql", AnyValue(last_sql));
    if (!rec_.BeforeResponse || rec_.BeforeResponse()) rec_.CheckResponseAsJson();
    (void)dao_.Close();  // read only
    return {0, err};
  }

 private:
  SuperValue Target() {
    if (!single_.empty()) return rec_.Resp.ForceByPath(single_);
    return rec_.Resp.ForceArrayByPath("data");
  }

  TPreProcessRecCB JsonFieldsCb() {
    if (jsonfields_.empty()) return nullptr;
    return [this](SuperValue& target, std::string& name, AnyValue& value, const SqlRow&, bool& skip) {
      if (value.kind() != ValueKind::kBytes) return;
      if (StrIndex(name, jsonfields_) < 0) return;
      skip = true;
      auto [parsed, err] = NewSVFromBuf(value.AsBytes().data);
      if (!err) target.SetKeyValue(name, parsed);
    };
  }

  const SuperValue& sel_;
  std::string single_;
  HttpRec& rec_;
  DAOHelper dao_;
  std::vector<std::string> jsonfields_;
  Paging paging_;
  bool counting_ = false;
  Statements stmts_;
};

// The argument object: "args" of the body, else the body, with the URL's
// "args.<name>" parameters set into it.
std::optional<SuperValue> ArgumentObject(HttpRec& rec) {
  if (!rec.Req) rec.Req = NewSVObject();
  std::optional<SuperValue> args = rec.Req->ValueByName("args");
  if (!args) args = *rec.Req;
  rec.RangeURLParam([&](const std::string& key, const std::string& value) {
    size_t dot = key.find('.');
    if (dot == std::string::npos || key.compare(0, dot, "args") != 0) return true;
    if (args->IsObject()) args->SetKeyValue(std::string_view(key).substr(dot + 1), AnyValue(value));
    return true;
  });
  return args;
}

bool HoldsMarkBytes(std::string_view s) {
  return s.find(kTokOpen) != std::string_view::npos || s.find(kTokClose) != std::string_view::npos;
}

// True when a text anywhere in the value holds one of the bytes that stand
// for bound values while a statement is put together: the application's
// texts carry request values into the statement as they stand, and such
// bytes there would turn into placeholders of other values. (Member names
// only ever pick values, they never enter a statement.)
bool ValueHoldsMarkBytes(const SuperValue& v) {
  if (!v.IsObject() && !v.IsArray()) return HoldsMarkBytes(v.String());
  bool found = false;
  v.Range([&](std::string_view, SuperValue& member) {
    found = ValueHoldsMarkBytes(member);
    return !found;
  });
  return found;
}

bool RequestHoldsMarkBytes(HttpRec& rec) {
  if (rec.Req && ValueHoldsMarkBytes(*rec.Req)) return true;
  bool found = false;
  rec.RangeURLParam([&](const std::string&, const std::string& value) {
    found = HoldsMarkBytes(value);
    return !found;
  });
  return found;
}

// The last part of a name that may be qualified by its table.
std::string_view BareName(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The column names of an order list (its items' first words, unqualified).
std::vector<std::string> OrderColumns(std::string_view order) {
  std::vector<std::string> out;
  for (const std::string& item : SplitComma(order)) {
    std::string_view v(item);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    v = v.substr(0, v.find_first_of(" \t"));
    if (!v.empty()) out.emplace_back(BareName(v));
  }
  return out;
}

// The names under which a "fields" list answers its columns: a column
// (unqualified), or the last word of an item that gives one (an alias).
std::vector<std::string> AnsweredColumns(std::string_view fields) {
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  auto take = [&](std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    size_t blank = item.find_last_of(" \t");
    std::string_view last = blank == std::string_view::npos ? item : item.substr(blank + 1);
    bool qualified_ok = blank == std::string_view::npos;  // a lone name may carry its table
    std::string_view name = qualified_ok ? BareName(last) : last;
    if (IsPlainName(name) && (qualified_ok || last.find('.') == std::string_view::npos)) out.emplace_back(name);
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    char c = fields[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      take(fields.substr(start, i - start));
      start = i + 1;
    }
  }
  take(fields.substr(start));
  return out;
}

bool IsTrueWord(const std::string& s) {
  static NoDestructor<const std::vector<std::string>> words(std::vector<std::string>{"true", "1", "是"});
  return StrIndexIgnoreCase(s, *words) >= 0;
}

}  // namespace

std::string DBResOrderText(std::string_view requested, std::string_view fallback) {
  auto item_ok = [](std::string_view item) {
    size_t i = 0;
    auto blanks = [&] {
      size_t start = i;
      while (i < item.size() && (item[i] == ' ' || item[i] == '\t')) ++i;
      return i > start;
    };
    auto name = [&] {
      size_t start = i;
      while (i < item.size() && IsNameChar(item[i])) ++i;
      return i > start;
    };
    blanks();
    if (!name()) return false;
    if (i < item.size() && item[i] == '.') {
      ++i;
      if (!name()) return false;
    }
    bool had_blank = blanks();
    if (i < item.size() && had_blank) {
      std::string dir = LowerAscii(item.substr(i, 4));
      if (dir.starts_with("desc")) {
        i += 4;
      } else if (dir.starts_with("asc")) {
        i += 3;
      } else {
        return false;
      }
      blanks();
    }
    return i == item.size();
  };
  if (requested.empty()) return std::string(fallback);
  for (const std::string& item : SplitComma(requested)) {
    if (!item_ok(item)) return std::string(fallback);
  }
  return std::string(requested);
}

std::string DBResOrderTextOf(const SuperValue& sel, std::string_view requested) {
  std::string fallback = sel.StringByName("orderby", "");
  if (DBResOrderText(requested, fallback) == fallback) return fallback;
  // The columns a caller may sort by: those the list answers, and those the
  // definition sorts by itself. Sorting by any other (a password) would let
  // a caller find its values by the order of the rows.
  std::vector<std::string> allowed = AnsweredColumns(sel.StringByName("fields", ""));
  for (std::string& c : OrderColumns(fallback)) allowed.push_back(std::move(c));
  for (const std::string& c : OrderColumns(requested)) {
    if (StrIndexIgnoreCase(c, allowed) < 0) return fallback;
  }
  return std::string(requested);
}

std::string DBResTakeDataSource(HttpRec& rec) {
  std::string ds = rec.QryAsStringEx("__datasource", "", true);
  if (ds.empty()) ds = rec.QryAsStringEx("datasourceid", "", true);
  return ds;
}

std::string DBResTakeResID(HttpRec& rec) {
  std::string id = rec.QryAsStringEx("__resid", "", true);
  if (id.empty()) id = rec.QryAsStringEx("id", "", true);
  return id;
}

Result<std::string> DBResTakeDBName(HttpRec& rec) {
  std::string name = rec.QryAsStringEx("__dbname", "", true);
  // A request names at most another database of the same server, never
  // anything of the connection text.
  if (!name.empty() && !IsPlainDBName(name)) return {"", Error(Sprintf(kFmtBadDBName, name))};
  return Ok(std::move(name));
}

Result<int> OnHttpDBCommQry(HttpRec& rec) {
  if (!rec.Req) rec.Req = NewSVObject();
  if (RequestHoldsMarkBytes(rec)) return {503, Error(std::string(kErrMarkBytes))};
  std::string ds = DBResTakeDataSource(rec);
  auto [dbname, db_err] = DBResTakeDBName(rec);
  std::string resid = DBResTakeResID(rec);
  if (resid.empty()) return {503, Error(Sprintf(kFmtNoResID, ""))};
  if (db_err) return {503, db_err};
  std::string single;
  std::string s = rec.QryAsStringEx("__single", "", true);
  if (!s.empty()) {
    single = IsTrueWord(s) ? "data" : s;
  } else {
    s = rec.QryAsStringEx("single", "", true);
    if (IsTrueWord(s)) single = "data";
  }
  std::optional<SuperValue> args = ArgumentObject(rec);
  return OnHttpDBCommQryEx(ds, dbname, resid, single, std::move(args), rec);
}

Result<int> OnHttpDBCommQryEx(std::string datasource, const std::string& dbname, const std::string& resid,
                              const std::string& single, std::optional<SuperValue> args, HttpRec& rec) {
  if (resid.empty()) return {503, Error(std::string(kErrNoResIDGiven))};
  if (datasource.empty()) datasource = kDefaultDataSource;
  std::optional<SuperValue> def = ResolveDBRes(rec, resid);
  if (!def) return {503, Error(Sprintf(kFmtUnknownRes, resid))};
  if (!checkVarByResConf(def->ValueByName("check"), rec)) return {0, Error::None()};
  std::string own_ds = def->IsObject() ? def->StringByName("__datasource", "") : std::string();
  if (!own_ds.empty()) datasource = own_ds;
  std::optional<SuperValue> sel = def->IsObject() ? def->ValueByName("$sel") : std::nullopt;
  if (!sel) return {503, Error(Sprintf(kFmtNoSel, resid))};
  switch (sel->IsObject() ? sel->AsInt64("type", 0) : 0) {
    case 0:
      return OnHttpDBCommQryResType0(datasource, dbname, *sel, single, std::move(args), rec);
    case 1:
      return OnHttpDBCommQryResType1(datasource, dbname, *sel, single, std::move(args), rec);
    case 2:
      return OnHttpDBCommQryResType2(datasource, dbname, *sel, single, std::move(args), rec);
    default:
      return {0, Error::None()};
  }
}

Result<int> OnHttpDBCommQryResType0(const std::string& datasource, const std::string& dbname, const SuperValue& sel,
                                    const std::string& single, std::optional<SuperValue> args, HttpRec& rec) {
  QueryRun run(datasource, dbname, sel, single, rec);
  Statements& st = run.stmts();
  std::string sql = sel.StringByName("sql", "");
  std::string order = DBResOrderTextOf(sel, rec.QryAsString("orderby"));
  std::string cond = Conditions(sel, args, run.dao(), st);

  bool has_flag = sel.ValueByName("whereflag").has_value();
  bool flag_one = sel.AsInt64("whereflag", 0) == 1;
  bool where_flag = has_flag ? flag_one : LowerAscii(sql).find("where") != std::string::npos;

  std::string list = ListTemplate(sel, sql);
  if (!cond.empty()) list += (where_flag ? " AND " : " WHERE ") + cond;
  if (!order.empty()) list += " ORDER BY " + order;
  const Paging& p = run.paging();
  int64_t first = -1;
  int64_t count = 0;
  if (p.posi >= 0) {
    first = p.posi;
    count = p.num;
  } else if (p.page >= 1) {
    first = p.pagesize * (p.page - 1);
    count = p.pagesize;
  }
  if (first >= 0 && count > 0) list += LimitText(first, count);
  auto [conf, err] = ConfFills(sel, args, run.dao());
  if (!err) list = st.FillMarkers(list, conf);

  std::string count_text;
  if (run.counting() && !err) {
    count_text = CountTemplate(sel, sql);
    if (!count_text.empty()) {
      bool count_where = has_flag ? flag_one : LowerAscii(count_text).find("where") != std::string::npos;
      if (!cond.empty()) count_text += (count_where ? " AND " : " WHERE ") + cond;
      count_text = st.FillMarkers(count_text, conf);
    }
  }
  if (!err) {
    if (Result<int> missing = UnfilledMarkerError(count_text, list); missing.err) return missing;
  }
  return run.RunAndAnswer(count_text, list, err);
}

Result<int> OnHttpDBCommQryResType1(const std::string& datasource, const std::string& dbname, const SuperValue& sel,
                                    const std::string& single, std::optional<SuperValue> args, HttpRec& rec) {
  QueryRun run(datasource, dbname, sel, single, rec);
  Statements& st = run.stmts();
  std::string sql = sel.StringByName("sql", "");
  std::string order = DBResOrderTextOf(sel, rec.QryAsString("orderby"));
  const Paging& p = run.paging();
  std::string page;
  if (p.posi >= 0) {
    page = LimitText(p.posi, p.num);
  } else if (p.page >= 1) {
    page = LimitText(p.pagesize * (p.page - 1), p.pagesize);
  }
  FillLookup arg_fills = ArgumentFills(args);
  auto fill = [&](const std::string& text) { return st.FillMarkers(ProviderMarkers(text, run.dao(), st), arg_fills); };
  std::string list = fill(ListTemplate(sel, sql));
  list = ReplaceAll(list, "$PAGE$", page);
  list = ReplaceAll(list, "$ORDERBY$", order);
  std::string count_text;
  if (run.counting()) {
    count_text = CountTemplate(sel, sql);
    if (!count_text.empty()) {
      count_text = fill(std::move(count_text));
      count_text = ReplaceAll(count_text, "$ORDERBY$", "");
      count_text = ReplaceAll(count_text, "$PAGE$", "");
    }
  }
  if (Result<int> missing = UnfilledMarkerError(count_text, list); missing.err) return missing;
  return run.RunAndAnswer(count_text, list, Error::None());
}

Result<int> OnHttpDBCommQryResType2(const std::string& datasource, const std::string& dbname, const SuperValue& sel,
                                    const std::string& single, std::optional<SuperValue> args, HttpRec& rec) {
  QueryRun run(datasource, dbname, sel, single, rec);
  Statements& st = run.stmts();
  std::string sql = sel.StringByName("sql", "");
  std::string order = DBResOrderTextOf(sel, rec.QryAsString("orderby"));
  std::string cond = Conditions(sel, args, run.dao(), st);
  std::string condi = cond.empty() ? std::string() : " AND " + cond;
  const Paging& p = run.paging();
  std::string page;
  if (p.posi >= 0) {
    page = LimitText(p.posi, p.num);
  } else if (p.page >= 1) {
    page = LimitText(p.pagesize * (p.page - 1), p.pagesize);
  }
  std::string list = ProviderMarkers(ListTemplate(sel, sql), run.dao(), st);
  list = ReplaceAll(list, "$CONDI$", condi);
  list = ReplaceAll(list, "$PAGE$", page);
  list = ReplaceAll(list, "$ORDERBY$", order.empty() ? std::string() : "ORDER BY " + order);
  std::string count_text;
  if (run.counting()) {
    count_text = CountTemplate(sel, sql);
    if (!count_text.empty()) {
      count_text = ProviderMarkers(count_text, run.dao(), st);
      count_text = ReplaceAll(count_text, "$CONDI$", condi);
      count_text = ReplaceAll(count_text, "$ORDERBY$", "");
      count_text = ReplaceAll(count_text, "$PAGE$", "");
    }
  }
  if (Result<int> missing = UnfilledMarkerError(count_text, list); missing.err) return missing;
  return run.RunAndAnswer(count_text, list, Error::None());
}

}  // namespace gnss
