#include "foundation/epoch_reclaim.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include "foundation/no_destructor.h"

namespace gnss {

namespace {

// A retirement advances the epoch. A section stores the epoch it began in,
// then reads the structure: a section that began in the epoch of a
// retirement or later began after the unlink and cannot see the object; one
// that began earlier keeps it alive; one whose mark a reclaim did not see yet
// stores it after that reclaim looked, and so reads after the unlink.
std::atomic<uint64_t> g_epoch{1};

struct alignas(64) Record {
  std::atomic<uint64_t> active{0};  // the epoch of the open section; 0 when none
  int depth = 0;                    // the owning thread's nesting
};

struct Registry {
  std::mutex mu;
  std::vector<Record*> records;  // guarded by mu
};

// Never destroyed: threads still end after static destruction.
Registry& Records() {
  static NoDestructor<Registry> registry;
  return *registry;
}

// Whether the kernel offers a process-wide fence. With it a section's mark
// needs no full fence of its own (a full fence at every post was the
// section's whole cost): a reclaim issues the fence on every running thread
// of the process before it reads the marks, so each mark is either seen or
// stored before reads that see the unlink. Without it, marks are seq_cst.
bool HeavyBarrier() {
  static const bool registered = ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
}

thread_local Record* t_record = nullptr;  // a plain pointer: no initialisation check on the hot path
thread_local bool t_record_gone = false;

// The thread's record, registered on first use and dropped when the thread ends.
struct RecordOwner {
  std::unique_ptr<Record> record = std::make_unique<Record>();
  RecordOwner() {
    Registry& r = Records();
    std::lock_guard lock(r.mu);
    r.records.push_back(record.get());
  }
  ~RecordOwner() {
    Registry& r = Records();
    std::lock_guard lock(r.mu);
    std::erase(r.records, record.get());
    t_record = nullptr;
    t_record_gone = true;
  }
};

Record& ThisThreadRecord() {
  if (t_record != nullptr) return *t_record;
  if (!t_record_gone) {
    thread_local RecordOwner owner;
    t_record = owner.record.get();
    return *t_record;
  }
  // Read from another thread-local's destructor after the record went: a
  // record of its own, kept for the rest of the process.
  Record* late = std::make_unique<Record>().release();
  Registry& r = Records();
  std::lock_guard lock(r.mu);
  r.records.push_back(late);
  t_record = late;
  return *late;
}

// The oldest epoch in which a section is open; the largest value when none is.
uint64_t OldestOpenEpoch() {
  Registry& r = Records();
  std::lock_guard lock(r.mu);
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (const Record* record : r.records) {
    uint64_t e = record->active.load(std::memory_order_seq_cst);
    if (e != 0) oldest = std::min(oldest, e);
  }
  return oldest;
}

}  // namespace

ReadSection::ReadSection() {
  Record& record = ThisThreadRecord();
  if (record.depth++ != 0) return;
  const uint64_t epoch = g_epoch.load(std::memory_order_acquire);
  if (HeavyBarrier()) {
    record.active.store(epoch, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    record.active.store(epoch, std::memory_order_seq_cst);
  }
}

ReadSection::~ReadSection() {
  Record& record = *t_record;
  if (--record.depth == 0) record.active.store(0, std::memory_order_release);
}

void RetireList::Retire(std::shared_ptr<const void> object) {
  uint64_t epoch = g_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  {
    std::lock_guard lock(mu_);
    retired_.push_back(Retired{epoch, std::move(object)});
  }
  Reclaim();
}

void RetireList::Reclaim() {
  std::vector<Retired> due;
  {
    std::lock_guard lock(mu_);
    if (retired_.empty()) return;
    if (HeavyBarrier()) ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    const uint64_t oldest = OldestOpenEpoch();
    auto first_due =
        std::partition(retired_.begin(), retired_.end(), [&](const Retired& r) { return r.epoch > oldest; });
    due.assign(std::make_move_iterator(first_due), std::make_move_iterator(retired_.end()));
    retired_.erase(first_due, retired_.end());
  }
  // `due` goes out of scope outside the lock: freeing may release objects
  // whose destructors post or retire again.
}

size_t RetireList::Pending() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

}  // namespace gnss
