// An elastic pool of worker threads that runs tasks first-in first-out per
// group: the tasks of one group run one after another in posting
// order and never at the same time, different groups run in parallel.
// Idle workers wait up to 100 ms for a post to wake them.
// DefaultWorkers is the process-wide pool. Posting and the counters: any
// thread. Config setters: before Start. Start and Stop: the owner (never from
// one of the pool's own tasks). Destroying a pool stops it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/any_value.h"
#include "foundation/epoch_reclaim.h"
#include "foundation/queue_task.h"
#include "foundation/result.h"
#include "foundation/time_value.h"
#include "foundation/wake_gate.h"

namespace gnss {

// Any value names a group: texts (record types, topics, task ids), numbers, or
// an object, which names the group by its identity.
using GroupId = AnyValue;

// One task, made by the poster.
struct MultiGroupTaskRec {
  GroupId groupID;  // set by PostTask
  Error err;        // "[工作停止]请勿执行耗时操作" when run while the pool is stopping
  ArgList Args;
  std::function<void()> paramFunc;  // the function of PostTaskFunc
  std::function<void(MultiGroupTaskRec& task)> Cb;

  // Runs Cb inside the panic catcher: a fault is written to a crash dump and
  // the call returns normally.
  void CallBack();
};

class MultiGroupTask {
 public:
  using TaskCallback = std::function<void(MultiGroupTaskRec& task)>;

  MultiGroupTask();
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;
  ~MultiGroupTask() { Stop(); }

  void ConfigMaxWork(int32_t n) { config_max_work_num_ = n; }
  void ConfigMinWork(int32_t n) { config_min_work_num_ = n; }
  // Affects the group queues made afterwards.
  void ConfigChannelMaxQueueSize(int32_t n) { channel_max_queue_size_.store(n, std::memory_order_relaxed); }
  // A post after which more than n tasks wait adds a worker; 0 or less: never.
  void ConfigGrowWorkIfTaskNum(int32_t n) { config_grow_work_if_task_num_ = n; }
  // Idle time after which a group is removed, and the least time between two
  // clean-up passes; 0 or less: groups are never removed.
  void ConfigFreeChannelTimeout(double seconds) { free_channel_timeout_secs_.store(seconds); }
  // How long an idle worker waits for a post before it looks again (100 ms);
  // the leaving and clean-up rules count these rounds.
  void ConfigIdleWaitTime(Duration d) { idle_wait_ns_.store(d.count(), std::memory_order_relaxed); }

  // Starts workers up to the minimum; a stopped pool may be started again.
  void Start();
  // Refuses further posts, lets the workers run every queued task (each with
  // err set) and waits until they have all ended.
  void Stop();

  Error PostTask(const GroupId& group, MultiGroupTaskRec task);
  Error PostTaskFunc(const GroupId& group, std::function<void()> fn);
  template <class... Values>
  Error PostTaskArgs(const GroupId& group, TaskCallback cb, Values&&... values) {
    MultiGroupTaskRec task;
    task.Args = ArgList{AnyValue(std::forward<Values>(values))...};
    task.Cb = std::move(cb);
    return PostTask(group, std::move(task));
  }

  int32_t WorkerNum() const { return worker_num_.load(std::memory_order_relaxed); }
  // Tasks waiting in all groups together.
  int32_t TaskCnt() const { return taskcnt_.Load(); }
  // Groups now known (idle ones included until the clean-up removes them).
  size_t GroupCount() const;
  // Groups removed by the clean-up so far.
  int64_t FreedGroupCnt() const { return freed_groups_.load(std::memory_order_relaxed); }

  // The idle clean-up: removes the groups idle for longer than the timeout, at
  // most one pass per timeout and one runner at a time. Idle workers run it
  // about once a second; posting may go on meanwhile.
  void FreeIdleChannels();

 private:
  struct Channel;
  struct GroupTable;
  struct GroupIdHash {
    size_t operator()(const GroupId& id) const;
  };
  struct GroupIdEq {
    bool operator()(const GroupId& a, const GroupId& b) const;
  };

  // Inside a ReadSection: the group in the table, or null.
  Channel* FindChannel(const GroupId& group, size_t hash) const;
  std::shared_ptr<Channel> LoadOrStoreChannel(const GroupId& group, size_t hash);
  // Under map_mu_: puts a new group into the table (a larger copy when full);
  // returns the table replaced, for the caller to retire outside the lock.
  std::shared_ptr<GroupTable> PlaceInTable(Channel* channel);
  // The group to post into: the posting thread's remembered one when it still
  // fits, else the one in the table, found inside `section` (opened here).
  Channel* PostTarget(const GroupId& group, std::optional<ReadSection>& section, std::shared_ptr<Channel>& hold);
  // announced: added by a post, counted in starting_ until its first look for work.
  bool checkGrowWork(bool announced);
  // Finds a worker for work that waits unserved: wakes an idle one, or grows.
  void ServeWaiting();
  bool TryLeave();
  void WorkerLoop(bool announced);
  std::shared_ptr<Channel> PickChannel();
  // Whether some group has waiting tasks and no worker.
  bool AnyGroupUnserved() const;
  // PickChannel, watching a short while for a task before it gives up.
  std::shared_ptr<Channel> PickChannelSoon();
  void ServeChannel(Channel& channel);
  void FreeIdleChannelsPass(int64_t timeout_ns);
  // Waits as an idle worker; true when a post woke it.
  bool IdleWait();

  // taskcnt: spread over lines of their own, each thread changing one of
  // them, so that posts to different groups (and their workers) do not all
  // write one line; a read sums them.
  class TaskCount {
   public:
    void Add(int32_t n);
    int32_t Load() const;
    // For the growth rule, which must not add workers for tasks already
    // taken: the lesser of two sums, since a sum may miss a take made while
    // it ran and still count the posts made meanwhile.
    int32_t LoadLeast() const { return std::min(Load(), Load()); }

   private:
    static constexpr size_t kStripes = 16;
    struct alignas(64) Stripe {
      std::atomic<int32_t> n{0};
    };
    Stripe stripes_[kStripes];
  };

  // Read by every post and task, written rarely: a line that no counter shares.
  alignas(64) const uint64_t serial_;  // tells pools apart for the posters' memory of their last group
  std::atomic<int32_t> isTerminated_{0};
  int32_t config_grow_work_if_task_num_ = 5;
  int32_t config_max_work_num_ = 1024;
  int32_t config_min_work_num_ = 5;
  std::atomic<int32_t> channel_max_queue_size_{4096};
  std::atomic<double> free_channel_timeout_secs_{60.0};
  std::atomic<int64_t> idle_wait_ns_{100'000'000};

  // Changed as workers come, go and look.
  alignas(64) std::atomic<int32_t> worker_num_{0};
  std::atomic<int32_t> free_channel_flag_{0};
  int64_t last_free_channel_ns_ = 0;  // guarded by free_channel_flag_; 0 before the first pass
  std::atomic<int64_t> freed_groups_{0};
  std::atomic<int32_t> starting_{0};  // workers added by posts that have not looked for work yet
  std::atomic<int32_t> looking_{0};   // workers watching for a task after a group
  // Set by a post that left its group to a watcher; written only when it
  // changes, so the posts that find it set share the line without writing it.
  alignas(64) std::atomic<bool> left_to_lookers_{false};
  TaskCount taskcnt_;

  // The groups as posts and workers look them up: a table read without any
  // lock inside a ReadSection, so a post shares no written line with other
  // posts but its group's; changed only under map_mu_ (a new group fills a
  // free slot, a removed one leaves a tombstone, a full table is copied into
  // a larger one), with what is unlinked let go through retired_.
  std::atomic<GroupTable*> table_{nullptr};
  mutable std::mutex map_mu_;
  std::shared_ptr<GroupTable> table_owner_;                                                   // guarded by map_mu_
  std::unordered_map<GroupId, std::shared_ptr<Channel>, GroupIdHash, GroupIdEq> channelMap_;  // guarded by map_mu_
  RetireList retired_;  // tables replaced and groups removed, until no look can reach them

  WakeGate idle_;  // the idle workers
  // closeWg: the threads still running.
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  int32_t threads_alive_ = 0;  // guarded by life_mu_
};

// A pool with the defaults: 5 to 1024 workers, grown when more than 5 tasks
// wait, groups of at most 4096 tasks removed after 60 s idle; not started.
std::unique_ptr<MultiGroupTask> NewMultiGroupTask();

// Makes DefaultWorkers on first use; true when it exists.
bool checkDefaultWorkers();
// The process-wide pool (2 to 8192 workers, groups of at most 8192 tasks),
// started when made and never stopped. Raises the fault "DefaultWorkers创建失败!!!"
// when it could not be had.
MultiGroupTask& DefaultWorkers();

}  // namespace gnss
