// Safe reclamation for structures that readers walk without a lock: a reader
// marks its walk with a ReadSection, a writer that has unlinked an object
// hands it to a RetireList, which frees it only once no section that could
// still see it is open. Readers write only their own thread's record, so a
// walk shares no written cache line with other readers. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace gnss {

// Marks the calling thread as reading for its lifetime; sections may nest.
class ReadSection {
 public:
  ReadSection();
  ~ReadSection();
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
};

// Objects unlinked from a read-mostly structure, each let go once every read
// section that was open when it was retired has closed (freed then, unless
// someone else still shares it). Destroying the list lets go of what is left:
// its owner guarantees that nothing reads any more.
class RetireList {
 public:
  RetireList() = default;
  RetireList(const RetireList&) = delete;
  RetireList& operator=(const RetireList&) = delete;
  ~RetireList() = default;

  // After the object was unlinked: the list lets go of it once no reader can
  // reach it, at this or a later Reclaim.
  void Retire(std::shared_ptr<const void> object);
  // Lets go of what no open section can still see.
  void Reclaim();
  // Objects retired and not freed yet.
  size_t Pending() const;

 private:
  struct Retired {
    uint64_t epoch;
    std::shared_ptr<const void> object;
  };
  mutable std::mutex mu_;
  std::vector<Retired> retired_;  // guarded by mu_
};

}  // namespace gnss
