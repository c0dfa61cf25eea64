// Process-wide registries on the concurrent maps: the constructor registry
// CreateFactory, the factory-variable functions with ReplacePlaceholder, and
// the plug-in object holder ObjPojo; and SliceIndex. Thread-safe: the
// constructor registry is guarded by its reader/writer lock, the factory
// variables live in a SyncMap, and no lock is held while a function runs.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/any_value.h"
#include "foundation/result.h"
#include "foundation/sync_map.h"

namespace gnss {

// A named object held in a group (plug-ins in the group "plugs"); obj holds
// the object, typically a std::shared_ptr of its own type.
struct ObjPojo : ValueObject {
  std::string id;
  std::string objtype;
  std::any obj;
  int64_t Tag = 0;

  std::string TextForm() const override { return id; }
  std::string_view TypeName() const override { return "ObjPojo"; }
};

// The holder stored under the id; null when absent. A value of another kind
// stored there is a programming fault (std::logic_error).
std::shared_ptr<const ObjPojo> FindObjPojoByGroup(const GSyncMapGroup<AnyValue>& group, std::string_view id);

// A constructor of the registry: from a list of values to an object or an error.
using CreateFunc = std::function<Result<std::any>(std::span<const AnyValue>)>;

class CreateFactory {
 public:
  // Stores the constructor under the name; a name already taken keeps its
  // first constructor, prints "<name> is registed" on standard error and
  // returns the error "<name> is registed!".
  Error RegisterCreate(std::string_view name, CreateFunc create);
  // The constructor of the name, or an empty function.
  CreateFunc FindCreate(std::string_view name) const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, CreateFunc> createMap_;
};

// The process-wide constructor registry.
CreateFactory& DefaultCreateFactory();
// RegisterCreate on DefaultCreateFactory.
Error RegisterCreate(std::string_view name, CreateFunc create);

// A factory-variable function: (argument, further arguments) → value.
using FactoryVarFunc = std::function<AnyValue(const AnyValue& arg, std::span<const AnyValue> args)>;
// What FactoryVarFuncs holds under a name: a function or a plain value.
using FactoryVar = std::variant<FactoryVarFunc, AnyValue>;

// The process-wide map of factory variables.
SyncMap<FactoryVar>& FactoryVarFuncs();
void RegisterFactoryVarFunc(std::string_view name, FactoryVarFunc fn);
// (false, none) for an unknown name; (true, the plain value) or (true, the
// function's result for the arguments).
std::pair<bool, AnyValue> InvokeFactoryVarFunc(std::string_view name, const AnyValue& arg = AnyValue(),
                                               std::span<const AnyValue> args = {});

// Replaces begin+name+end placeholders whose name is a factory variable by the
// value's text (GetStrValue with ""), left to right; unknown names stay and the
// scan goes on; an empty name or a begin without end stops it. Inserted values
// are never scanned again, so a value holding its own placeholder is safe.
std::string ReplacePlaceholder(std::string_view text, std::string_view begin, std::string_view end);

// The position of the first element of the same kind and contents, else -1.
int SliceIndex(std::span<const AnyValue> list, const AnyValue& value);
template <class T>
int SliceIndex(const std::vector<T>& list, const T& value) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == value) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace gnss
