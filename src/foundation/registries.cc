/*
 * Keeps two process-wide tables keyed by name, constructors and factory variables, and uses the
 * second to fill placeholders in text. ReplacePlaceholder finds a name in its PlaceholderText,
 * asks InvokeFactoryVarFunc for the value and writes it back as a single unit that later searches
 * cannot match. Both tables are function-local statics, built on first use. Registration has to
 * come before the lookup that needs it: an unknown name yields an empty constructor, or leaves its
 * placeholder standing.
 */
#include "foundation/registries.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "foundation/no_destructor.h"
#include "foundation/value_convert.h"

namespace gnss {

std::shared_ptr<const ObjPojo> FindObjPojoByGroup(const GSyncMapGroup<AnyValue>& group, std::string_view id) {
  auto [value, found] = group.Get(id);
  if (!found) return nullptr;
  // Two ways lead to the throw below: a value that is no object at all, and an object of another
  // class, for which the cast gives null.
  if (value.kind() == ValueKind::kObject) {
    if (auto pojo = std::dynamic_pointer_cast<const ObjPojo>(value.AsObject())) return pojo;
  }
  throw std::logic_error("FindObjPojoByGroup: the value under \"" + std::string(id) + "\" is a " +
                         std::string(value.TypeName()) + ", not an ObjPojo");
}

Error CreateFactory::RegisterCreate(std::string_view name, CreateFunc create) {
  std::unique_lock lock(lock_);
  // try_emplace leaves the map untouched when the name is taken, and `it` then points at the
  // earlier entry. Its key is read below while the lock is still held.
  auto [it, inserted] = createMap_.try_emplace(std::string(name), std::move(create));
  if (!inserted) {
    std::fprintf(stderr, "%s is registed\n", it->first.c_str());
    return Error(it->first + " is registed!");
  }
  return Error();
}

CreateFunc CreateFactory::FindCreate(std::string_view name) const {
  std::shared_lock lock(lock_);
  auto it = createMap_.find(std::string(name));
  // Returns a copy, so the caller runs the constructor after the lock is released, and a
  // constructor may itself use the registry.
  return it != createMap_.end() ? it->second : CreateFunc();
}

CreateFactory& DefaultCreateFactory() {
  static NoDestructor<CreateFactory> factory;
  return *factory;
}

Error RegisterCreate(std::string_view name, CreateFunc create) {
  return DefaultCreateFactory().RegisterCreate(name, std::move(create));
}

SyncMap<FactoryVar>& FactoryVarFuncs() {
  static NoDestructor<SyncMap<FactoryVar>> vars;
  return *vars;
}

void RegisterFactoryVarFunc(std::string_view name, FactoryVarFunc fn) {
  FactoryVarFuncs().Store(name, std::move(fn));
}

std::pair<bool, AnyValue> InvokeFactoryVarFunc(std::string_view name, const AnyValue& arg,
                                               std::span<const AnyValue> args) {
  auto [var, found] = FactoryVarFuncs().Load(name);
  if (!found) return {false, AnyValue()};
  if (const auto* fn = std::get_if<FactoryVarFunc>(&var)) {
    // Calling an empty std::function would throw. The name still counts as found, so
    // ReplacePlaceholder replaces its placeholder instead of leaving it.
    if (!*fn) return {true, AnyValue()};
    return {true, (*fn)(arg, args)};
  }
  return {true, std::get<AnyValue>(var)};
}

namespace {

// The text under placeholder replacement: original bytes as 0..255, and each
// inserted value as one unit (256 + its index) that marks never match, so an
// inserted value is never scanned again.
class PlaceholderText {
 public:
  explicit PlaceholderText(std::string_view text) : units_(text.begin(), text.end()) {
    // Where char is signed, bytes from 0x80 up arrive negative: 0xC3 comes in as -61 and the mask
    // makes it 195, which Find can compare with an unsigned mark byte.
    for (int& u : units_) u &= 0xFF;
  }

  size_t size() const { return units_.size(); }

  // The first place from `from` where the mark stands in original bytes.
  size_t Find(std::string_view mark, size_t from) const {
    if (mark.size() > units_.size()) return std::string::npos;
    for (size_t i = from; i + mark.size() <= units_.size(); ++i) {
      size_t k = 0;
      while (k < mark.size() && units_[i + k] == static_cast<unsigned char>(mark[k])) ++k;
      if (k == mark.size()) return i;
    }
    return std::string::npos;
  }

  // Length in bytes of the text from `from` on, inserted values at full length.
  size_t BytesFrom(size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < units_.size(); ++i) n += units_[i] < 256 ? 1 : inserted_[units_[i] - 256].size();
    return n;
  }

  std::string Text(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (units_[i] < 256) {
        out.push_back(static_cast<char>(units_[i]));
      } else {
        out += inserted_[units_[i] - 256];
      }
    }
    return out;
  }

  // Replaces every occurrence of the unit run [from, to) framed by the marks.
  void ReplaceAll(std::string_view begin, size_t from, size_t to, std::string_view end, std::string value) {
    // The pattern is built from units, not from the expanded text, so a name that contains an
    // inserted value matches only where that same insertion stands.
    std::vector<int> pattern;
    for (char c : begin) pattern.push_back(static_cast<unsigned char>(c));
    pattern.insert(pattern.end(), units_.begin() + static_cast<ptrdiff_t>(from),
                   units_.begin() + static_cast<ptrdiff_t>(to));
    for (char c : end) pattern.push_back(static_cast<unsigned char>(c));
    // Taken before the value is appended, so it encodes that value's index: the first insertion is
    // unit 256 for inserted_[0], the second 257 for inserted_[1].
    const int unit = 256 + static_cast<int>(inserted_.size());
    inserted_.push_back(std::move(value));
    std::vector<int> out;
    out.reserve(units_.size());
    for (size_t i = 0; i < units_.size();) {
      if (i + pattern.size() <= units_.size() &&
          std::equal(pattern.begin(), pattern.end(), units_.begin() + static_cast<ptrdiff_t>(i))) {
        out.push_back(unit);
        i += pattern.size();
      } else {
        out.push_back(units_[i++]);
      }
    }
    units_ = std::move(out);
  }

 private:
  std::vector<int> units_;
  std::vector<std::string> inserted_;
};

}  // namespace

std::string ReplacePlaceholder(std::string_view text, std::string_view begin, std::string_view end) {
  if (begin.empty() || end.empty()) return std::string(text);
  PlaceholderText work(text);
  // Names already looked up: a name's value is asked for once per call.
  std::unordered_map<std::string, std::pair<bool, std::string>> looked_up;
  // i counts the unknown names to step over. It stays put after a replacement, because the
  // replaced placeholder is gone and the next one has moved into its position. With marks { and },
  // a = 1 and b unknown, "{a}{b}{a}" loses both {a} in the first round, then b raises i to 1, the
  // next search finds nothing more, and the result is "1{b}1".
  for (int i = 0;;) {
    // Find the i-th name: each search for a begin mark starts after the last end mark.
    size_t name_from = 0, name_to = 0;
    bool have = false;
    size_t pos = 0;
    for (int k = 0;; ++k) {
      const size_t b = work.Find(begin, pos);
      if (b == std::string::npos) break;
      const size_t e = work.Find(end, b + begin.size());
      if (e == std::string::npos) break;
      if (k == i) {
        have = true;
        name_from = b + begin.size();
        name_to = e;
        break;
      }
      pos = e + end.size();
      // A remainder no longer than the begin mark cannot hold another placeholder.
      if (work.BytesFrom(pos) <= begin.size()) break;
    }
    if (!have || name_from == name_to) break;
    // Inserted values are expanded here, so they can form part of a later name: if x is "1",
    // "{x}{y{x}}" goes on to look up "y1".
    const std::string name = work.Text(name_from, name_to);
    auto it = looked_up.find(name);
    if (it == looked_up.end()) {
      auto [found, value] = InvokeFactoryVarFunc(name);
      it = looked_up.emplace(name, std::make_pair(found, found ? GetStrValue(value, "") : std::string())).first;
    }
    if (!it->second.first) {
      ++i;
      continue;
    }
    work.ReplaceAll(begin, name_from, name_to, end, it->second.second);
  }
  return work.Text(0, work.size());
}

int SliceIndex(std::span<const AnyValue> list, const AnyValue& value) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace gnss
