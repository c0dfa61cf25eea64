// Concurrent maps from texts to values: SyncMap, the group GSyncMapGroup with
// its list and text helpers, and GSyncMap, the map of named groups.
// Thread-safe: reads take only a shared lock of one shard, no lock is held
// while a create, release, filter, less or visiting function runs, and visits
// go over a snapshot, so a visitor may store or remove pairs of the same map.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/any_value.h"

namespace gnss {

namespace sync_map_internal {

size_t HashKey(std::string_view key);

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return HashKey(key); }
};

// The text of a value for the text helpers; null when the value is no text.
inline const std::string* TextOf(const AnyValue& v) {
  return v.IsText() ? &v.AsText() : nullptr;
}
inline const std::string* TextOf(const std::string& v) {
  return &v;
}
template <class T>
const std::string* TextOf(const T&) {
  return nullptr;
}

}  // namespace sync_map_internal

// A map from texts to values of type V; its empty value is ready for use.
// Results are (value, found) pairs; a missing key gives V{}.
template <class V>
class SyncMap {
 public:
  using Visitor = std::function<bool(const std::string& key, const V& value)>;

  SyncMap() = default;
  SyncMap(const SyncMap&) = delete;
  SyncMap& operator=(const SyncMap&) = delete;

  std::pair<V, bool> Load(std::string_view key) const {
    const Shard& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(std::string_view key, V value) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      it->second = std::move(value);
    } else {
      s.map.emplace(std::string(key), std::move(value));
    }
  }

  // The present value and true, or stores the given value and returns it with false.
  std::pair<V, bool> LoadOrStore(std::string_view key, V value) {
    if (auto found = Load(key); found.second) return found;
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::string(key), std::move(value));
    return {it->second, !inserted};
  }

  // Stores create()'s value unless the key is present; create runs outside any
  // lock. When another thread stored first, the value made here goes to
  // release (when given) and the other thread's value is returned with true.
  std::pair<V, bool> LoadOrStoreFunc(std::string_view key, const std::function<V()>& create,
                                     const std::function<void(V)>& release = nullptr) {
    if (auto found = Load(key); found.second) return found;
    V made = create();
    V existing;
    {
      Shard& s = ShardFor(key);
      std::unique_lock lock(s.mu);
      auto [it, inserted] = s.map.try_emplace(std::string(key), made);
      if (inserted) return {std::move(made), false};
      existing = it->second;
    }
    if (release) release(std::move(made));
    return {std::move(existing), true};
  }

  std::pair<V, bool> LoadAndDelete(std::string_view key) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return {V{}, false};
    std::pair<V, bool> out{std::move(it->second), true};
    s.map.erase(it);
    return out;
  }

  // Removes the pair only while the key still holds that value.
  bool CompareAndDelete(std::string_view key, const V& expected) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !(it->second == expected)) return false;
    s.map.erase(it);
    return true;
  }
  // True when the key was present.
  bool Remove(std::string_view key) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
  }

  // Calls fn for every pair of a snapshot until it returns false.
  void Range(const Visitor& fn) const {
    for (const auto& [key, value] : Snapshot()) {
      if (!fn(key, value)) return;
    }
  }

  // The pairs present now, in no fixed order.
  std::vector<std::pair<std::string, V>> Snapshot() const {
    std::vector<std::pair<std::string, V>> out;
    out.reserve(static_cast<size_t>(Count()));  // pairs added meanwhile just grow it
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }

  int64_t Count() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return static_cast<int64_t>(n);
  }

 private:
  static constexpr size_t kShards = 8;

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V, sync_map_internal::KeyHash, std::equal_to<>> map;
  };

  // The top bits pick the shard, so the buckets inside a shard stay spread.
  static size_t ShardIndex(std::string_view key) { return (sync_map_internal::HashKey(key) >> 29) % kShards; }
  Shard& ShardFor(std::string_view key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardFor(std::string_view key) const { return shards_[ShardIndex(key)]; }

  std::array<Shard, kShards> shards_;
};

// The number of pairs of a concurrent map.
template <class V>
int64_t SyncMapLength(const SyncMap<V>& map) {
  return map.Count();
}

// One group of key/value pairs, embedded in records or held process-wide.
template <class V = AnyValue>
class GSyncMapGroup {
 public:
  using Visitor = typename SyncMap<V>::Visitor;
  using Filter = std::function<bool(const std::string& key, const V& value)>;
  using Less = std::function<bool(const V& a, const V& b)>;

  std::pair<V, bool> Get(std::string_view key) const { return storeMap.Load(key); }
  void Set(std::string_view key, V value) { storeMap.Store(key, std::move(value)); }
  void Remove(std::string_view key) { storeMap.Remove(key); }
  bool RemoveEx(std::string_view key) { return storeMap.Remove(key); }
  void Range(const Visitor& fn) const { storeMap.Range(fn); }
  int64_t Count() const { return storeMap.Count(); }

  std::pair<V, bool> LoadOrStoreFunc2(std::string_view key, const std::function<V()>& create,
                                      const std::function<void(V)>& release) {
    return storeMap.LoadOrStoreFunc(key, create, release);
  }
  std::pair<V, bool> LoadOrStoreFunc(std::string_view key, const std::function<V()>& create) {
    return storeMap.LoadOrStoreFunc(key, create, nullptr);
  }

  std::vector<V> ListSorted(const Less& less) const { return ListEx(nullptr, less); }

  // The values whose pair passes the filter (all without one), sorted by less
  // when given.
  std::vector<V> ListEx(const Filter& filter, const Less& less) const {
    std::vector<V> out;
    for (auto& [key, value] : storeMap.Snapshot()) {
      if (!filter || filter(key, value)) out.push_back(std::move(value));
    }
    if (less) std::stable_sort(out.begin(), out.end(), less);
    return out;
  }

  // The text values of ListEx joined by the separator; other values are skipped.
  std::string ValAsString(std::string_view separator, const Filter& filter, const Less& less) const {
    std::string out;
    bool first = true;
    for (const V& value : ListEx(filter, less)) {
      const std::string* text = sync_map_internal::TextOf(value);
      if (text == nullptr) continue;
      if (!first) out.append(separator);
      out.append(*text);
      first = false;
    }
    return out;
  }

  // ValAsString with the values compared as texts, ascending or descending. A
  // value that is no text is a programming fault (std::logic_error).
  std::string ValAsString2(std::string_view separator, const Filter& filter, bool descending) const {
    auto text_of = [](const V& v) -> const std::string& {
      const std::string* text = sync_map_internal::TextOf(v);
      if (text == nullptr) throw std::logic_error("ValAsString2: value is not a text");
      return *text;
    };
    // Check every value before sorting so that the fault does not depend on order.
    std::vector<V> values = ListEx(filter, nullptr);
    for (const V& v : values) text_of(v);
    std::stable_sort(values.begin(), values.end(), [&](const V& a, const V& b) {
      return descending ? text_of(b) < text_of(a) : text_of(a) < text_of(b);
    });
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.append(separator);
      out.append(text_of(values[i]));
    }
    return out;
  }

  SyncMap<V> storeMap;
};

// A map from group names to groups; groups live as long as the map.
template <class V = AnyValue>
class GSyncMap {
 public:
  // The group of that name, made when missing; racing makers all get the one
  // stored first.
  std::shared_ptr<GSyncMapGroup<V>> CheckGetGroup(std::string_view name) {
    return groups_.LoadOrStoreFunc(name, [] { return std::make_shared<GSyncMapGroup<V>>(); }).first;
  }

 private:
  SyncMap<std::shared_ptr<GSyncMapGroup<V>>> groups_;
};

}  // namespace gnss
