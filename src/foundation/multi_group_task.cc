#include "foundation/multi_group_task.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/dlinklist.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/pool_thread.h"

namespace gnss {

namespace {

// A caller that finds DefaultWorkers being made waits this long for it.
// A caller that finds the pool being made waits for it to be published; a
// loaded machine (or a sanitizer build) can take far longer than one short
// pause to make and start it, and giving up then would fault a sound caller.
constexpr auto kCreationWait = std::chrono::seconds(30);
constexpr int kCleanUpEveryNthCheck = 10;
// A post that meets a group in removal tries the group made in its place. Each
// miss means a clean-up pass removed a group that had run and fallen idle in
// the meantime, so the bound is never reached in practice.
constexpr int kPostAttempts = 64;
// A worker takes up to this many tasks of a run off the counts at once.
constexpr int32_t kTasksCountedAtOnce = 16;
// How long the look after a group watches for the next task.
constexpr int64_t kLookGraceNs = 50'000;

const char kStoppedPostText[] = "[停止工作]不能压入任务";
const char kStoppingRunText[] = "[工作停止]请勿执行耗时操作";

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

using TaskNode = DLinkNode<MultiGroupTaskRec>;

// One group queue. Posters link their tasks without a lock: each post is one
// swap on the queue's head, so the posters of one busy group never wait for
// each other or for its worker; the worker takes all waiting tasks at once and
// runs them oldest first.
//
// A post and the clean-up's removal of the group meet on queue_size and state:
// a post counts itself in queue_size before it looks at state, and the
// clean-up marks state before it looks at queue_size, so either the post sees
// the mark (and waits for the group to be kept or gone) or the clean-up sees
// the post (and keeps the group). No task is ever linked into a removed group.
struct MultiGroupTask::Channel : std::enable_shared_from_this<Channel> {
  static constexpr int32_t kUsable = 0;
  static constexpr int32_t kMarked = 1;   // the clean-up is deciding
  static constexpr int32_t kRemoved = 2;  // gone from the map

  // Read by every post and look, written rarely.
  GroupId id;
  size_t hash = 0;
  int32_t work_max_cnt = 1;
  int32_t max_queue_size = 0;
  std::atomic<int32_t> state{kUsable};
  // Written by the group's posters and its worker: on a line of their own,
  // so the looks of other posters and workers do not take it from them.
  alignas(64) std::atomic<int32_t> queue_size{0};
  std::atomic<int32_t> task_current_work_cnt{0};
  // The waiting tasks, newest first, linked through their nodes' next.
  std::atomic<TaskNode*> dataQueue{nullptr};
  std::atomic<int64_t> last_activity_ns{0};  // 0 until a worker first finished it

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    for (TaskNode* node = dataQueue.load(); node != nullptr;) {
      TaskNode* older = static_cast<TaskNode*>(node->next);
      release2Pool(node);
      node = older;
    }
  }

  void Link(TaskNode* node) {
    TaskNode* head = dataQueue.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!dataQueue.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  }

  // Every waiting task, oldest first (linked through next); null when none.
  TaskNode* TakeAll() {
    TaskNode* node = dataQueue.exchange(nullptr, std::memory_order_acquire);
    TaskNode* oldest_first = nullptr;
    while (node != nullptr) {
      TaskNode* older = static_cast<TaskNode*>(node->next);
      node->next = oldest_first;
      oldest_first = node;
      node = older;
    }
    return oldest_first;
  }

  bool tryBeginWork() {
    if (queue_size.load() == 0 || task_current_work_cnt.load() >= work_max_cnt) return false;
    if (task_current_work_cnt.fetch_add(1) + 1 > work_max_cnt) {
      task_current_work_cnt.fetch_sub(1);
      return false;
    }
    return true;
  }
};

// Open addressing with linear probing; never more than half full, so every
// probe ends at an empty slot. Slots change only under the pool's map_mu_.
struct MultiGroupTask::GroupTable {
  explicit GroupTable(size_t capacity)
      : mask(capacity - 1), slots(std::make_unique<std::atomic<Channel*>[]>(capacity)) {}
  size_t Capacity() const { return mask + 1; }
  // The slot of a removed group: a look goes on past it. Never dereferenced.
  static Channel* Tombstone() {
    static char mark;
    return reinterpret_cast<Channel*>(&mark);
  }
  // A slot's group, or null when it holds none.
  static Channel* Live(Channel* c) { return c == Tombstone() ? nullptr : c; }

  const size_t mask;
  size_t filled = 0;  // groups and tombstones; under map_mu_
  std::unique_ptr<std::atomic<Channel*>[]> slots;
};

void MultiGroupTaskRec::CallBack() {
  if (!Cb) return;
  PanicHandler([this] { Cb(*this); });
}

size_t MultiGroupTask::GroupIdHash::operator()(const GroupId& id) const {
  return AnyValueKeyHash{}(id);
}

bool MultiGroupTask::GroupIdEq::operator()(const GroupId& a, const GroupId& b) const {
  return AnyValueKeyEq{}(a, b);
}

void MultiGroupTask::TaskCount::Add(int32_t n) {
  // Each thread keeps to one stripe, taken in turn when it first counts.
  static std::atomic<uint32_t> next_stripe{0};
  thread_local uint32_t stripe = kStripes;
  if (stripe == kStripes) stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  stripes_[stripe].n.fetch_add(n, std::memory_order_seq_cst);
}

int32_t MultiGroupTask::TaskCount::Load() const {
  int32_t sum = 0;
  for (const Stripe& s : stripes_) sum += s.n.load(std::memory_order_seq_cst);
  // A task's count and its take may be summed from different moments.
  return sum < 0 ? 0 : sum;
}

std::unique_ptr<MultiGroupTask> NewMultiGroupTask() {
  return std::make_unique<MultiGroupTask>();
}

void MultiGroupTask::Start() {
  isTerminated_.store(0);
  while (worker_num_.load() < config_min_work_num_) {
    if (!checkGrowWork(false)) break;
  }
}

void MultiGroupTask::Stop() {
  isTerminated_.store(1);
  idle_.WakeAll();
  std::unique_lock lock(life_mu_);
  life_cv_.wait(lock, [&] { return threads_alive_ == 0; });
}

size_t MultiGroupTask::GroupCount() const {
  std::lock_guard lock(map_mu_);
  return channelMap_.size();
}

MultiGroupTask::Channel* MultiGroupTask::FindChannel(const GroupId& group, size_t hash) const {
  const GroupTable* table = table_.load(std::memory_order_seq_cst);
  if (table == nullptr) return nullptr;
  for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
    Channel* c = table->slots[i].load(std::memory_order_acquire);
    if (c == nullptr) return nullptr;
    if (c != GroupTable::Tombstone() && c->hash == hash && GroupIdEq{}(c->id, group)) return c;
  }
}

std::shared_ptr<MultiGroupTask::Channel> MultiGroupTask::LoadOrStoreChannel(const GroupId& group, size_t hash) {
  std::shared_ptr<GroupTable> replaced;
  std::shared_ptr<Channel> fresh;
  {
    std::lock_guard lock(map_mu_);
    auto [it, inserted] = channelMap_.try_emplace(group);
    if (!inserted) return it->second;
    fresh = std::make_shared<Channel>();
    fresh->max_queue_size = channel_max_queue_size_.load(std::memory_order_relaxed);
    fresh->id = group;
    fresh->hash = hash;
    it->second = fresh;
    replaced = PlaceInTable(fresh.get());
  }
  // Outside the lock: a reclaim may free removed groups, and the object that
  // names one may post again as it goes.
  if (replaced) retired_.Retire(std::move(replaced));
  return fresh;
}

std::shared_ptr<MultiGroupTask::GroupTable> MultiGroupTask::PlaceInTable(Channel* channel) {
  GroupTable* table = table_owner_.get();
  if (table != nullptr && (table->filled + 1) * 2 <= table->Capacity()) {
    size_t i = channel->hash & table->mask;
    while (table->slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & table->mask;
    table->slots[i].store(channel, std::memory_order_seq_cst);
    ++table->filled;
    return nullptr;
  }
  // Full (or none yet): a copy of the live groups, the new one included, with
  // room for as many again, published whole.
  size_t capacity = 16;
  while (capacity < channelMap_.size() * 4) capacity *= 2;
  auto bigger = std::make_shared<GroupTable>(capacity);
  for (const auto& [id, c] : channelMap_) {
    size_t i = c->hash & bigger->mask;
    while (bigger->slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & bigger->mask;
    bigger->slots[i].store(c.get(), std::memory_order_relaxed);
    ++bigger->filled;
  }
  table_.store(bigger.get(), std::memory_order_seq_cst);
  return std::exchange(table_owner_, std::move(bigger));
}

namespace {
std::atomic<uint64_t> next_pool_serial{1};
}  // namespace

MultiGroupTask::MultiGroupTask() : serial_(next_pool_serial.fetch_add(1)) {}

// Each posting thread remembers the group it posted to last. A thread that
// posts a run of tasks to one group (a logger's record type, a link's sends)
// then skips the map's lock and the share count of the group, which all
// posters of the pool would otherwise update on every post. The group is
// used only while it is usable: a usable group is always the one in the map
// (the clean-up marks a group before it takes it out), and the post's own
// check of the mark follows as for any group.
//
// A group is remembered at the second post in a row to it: posts that go
// round many groups would otherwise change the share count of each group
// they pass, a line that every other poster of that group writes too.
MultiGroupTask::Channel* MultiGroupTask::PostTarget(const GroupId& group, std::optional<ReadSection>& section,
                                                    std::shared_ptr<Channel>& hold) {
  struct LastGroup {
    uint64_t pool = 0;  // the pool's serial: an address may be reused by a later pool
    GroupId id;
    std::shared_ptr<Channel> channel;
    uint64_t seen_pool = 0;  // the pool and group of the thread's last look in a table
    size_t seen_hash = 0;
  };
  thread_local LastGroup last;
  if (last.pool == serial_ && last.channel->state.load() == Channel::kUsable && AnyValueKeyEq{}(last.id, group)) {
    return last.channel.get();
  }
  const size_t hash = GroupIdHash{}(group);
  section.emplace();
  Channel* channel = FindChannel(group, hash);
  if (channel == nullptr) {
    hold = LoadOrStoreChannel(group, hash);
    channel = hold.get();
  }
  // An object names its group by identity; remembering it would keep the
  // object (a link, a subscriber) alive after it is gone everywhere else.
  if (group.kind() == ValueKind::kObject) return channel;
  if (last.seen_pool == serial_ && last.seen_hash == hash) {
    last.channel = channel->shared_from_this();
    last.id = group;
    last.pool = serial_;
  }
  last.seen_pool = serial_;
  last.seen_hash = hash;
  return channel;
}

Error MultiGroupTask::PostTask(const GroupId& group, MultiGroupTaskRec task) {
  if (isTerminated_.load() == 1) return Error(kStoppedPostText);
  task.groupID = group;
  TaskNode* node = NewDlinknodeFromPool<MultiGroupTaskRec>();
  node->Value = std::move(task);
  bool unserved = false;
  for (int attempt = 0;; ++attempt) {
    // Keeps the group found in the table from being freed during this attempt.
    std::optional<ReadSection> section;
    std::shared_ptr<Channel> hold;
    Channel* channel = PostTarget(group, section, hold);
    taskcnt_.Add(1);
    if (channel->queue_size.fetch_add(1) + 1 > channel->max_queue_size) {
      channel->queue_size.fetch_sub(1);
      taskcnt_.Add(-1);
      release2Pool(node);
      return Error(Sprintf("队列[%v]超过堆积数量[%d]！", group, channel->max_queue_size));
    }
    if (channel->state.load() == Channel::kUsable) {
      channel->Link(node);
      unserved = channel->task_current_work_cnt.load() == 0;
      break;
    }
    // The clean-up is removing the group: wait for its decision (a matter of
    // a map update), then post into the group kept or into the one made anew.
    channel->queue_size.fetch_sub(1);
    taskcnt_.Add(-1);
    while (channel->state.load() == Channel::kMarked) std::this_thread::yield();
    if (attempt + 1 >= kPostAttempts) {
      release2Pool(node);
      return Error(Sprintf("队列[%v]被标记为不可用,请重新进行压入！", group));
    }
  }
  // A group that has its worker gains nothing from another one, which would
  // only find no work and leave at once.
  if (!unserved) return Error();
  ServeWaiting();
  return Error();
}

// An idle worker takes the waiting work at once; otherwise the pool grows
// while more than the threshold wait, one new worker for each task beyond it
// (those still starting count, so a burst of posts is not over-served).
void MultiGroupTask::ServeWaiting() {
  if (looking_.load() > 0) {
    if (!left_to_lookers_.load(std::memory_order_relaxed)) left_to_lookers_.store(true);
    return;
  }
  if (idle_.WakeOne() || config_grow_work_if_task_num_ <= 0) return;
  int32_t beyond = taskcnt_.LoadLeast() - config_grow_work_if_task_num_;
  int32_t starting = starting_.load();
  while (starting < beyond) {
    if (starting_.compare_exchange_weak(starting, starting + 1)) {
      if (!checkGrowWork(true)) starting_.fetch_sub(1);
      return;
    }
  }
}

Error MultiGroupTask::PostTaskFunc(const GroupId& group, std::function<void()> fn) {
  MultiGroupTaskRec task;
  task.paramFunc = std::move(fn);
  task.Cb = [](MultiGroupTaskRec& t) {  // onTaskFuncNoArgs
    if (t.paramFunc) t.paramFunc();
  };
  return PostTask(group, std::move(task));
}

bool MultiGroupTask::checkGrowWork(bool announced) {
  if (worker_num_.fetch_add(1) + 1 > config_max_work_num_) {
    worker_num_.fetch_sub(1);
    return false;
  }
  {
    std::lock_guard lock(life_mu_);
    ++threads_alive_;
  }
  Error err = StartPoolThread([this, announced] { WorkerLoop(announced); });
  if (err) {
    worker_num_.fetch_sub(1);
    std::lock_guard lock(life_mu_);
    --threads_alive_;
    life_cv_.notify_all();
    AppLogger().Errf("[MultiGroupTask]%v", err);
    return false;
  }
  return true;
}

// The minimum is checked and the worker taken off the count in one step, so
// idle workers leaving together never go below it.
bool MultiGroupTask::TryLeave() {
  int32_t n = worker_num_.load();
  while (n > config_min_work_num_) {
    if (worker_num_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

bool MultiGroupTask::AnyGroupUnserved() const {
  ReadSection section;
  const GroupTable* table = table_.load(std::memory_order_seq_cst);
  if (table == nullptr) return false;
  for (size_t i = 0; i < table->Capacity(); ++i) {
    Channel* c = GroupTable::Live(table->slots[i].load(std::memory_order_acquire));
    if (c != nullptr && c->queue_size.load() > 0 && c->task_current_work_cnt.load() == 0) return true;
  }
  return false;
}

std::shared_ptr<MultiGroupTask::Channel> MultiGroupTask::PickChannel() {
  ReadSection section;
  const GroupTable* table = table_.load(std::memory_order_seq_cst);
  if (table == nullptr) return nullptr;
  // Each look starts at another slot (each worker keeps its own turn, so the
  // looks share no written line), and a busy group early in the table does
  // not keep the others waiting.
  thread_local size_t turn = 0;
  turn += 7;
  const size_t start = turn & table->mask;
  for (size_t step = 0; step < table->Capacity(); ++step) {
    Channel* c = GroupTable::Live(table->slots[(start + step) & table->mask].load(std::memory_order_acquire));
    // The section keeps the group alive until the worker holds a share of it.
    if (c != nullptr && c->tryBeginWork()) return c->shared_from_this();
  }
  return nullptr;
}

// The look of a worker that has just finished a group (or just started). In
// a burst the next task comes within microseconds, so the look watches a
// short while before it counts as empty: without that, a surplus worker
// leaves at once and the next post starts one again, which costs a thread
// hand-over and two system calls per task. The time is far below one idle
// round, so the leaving and clean-up rules count the same rounds.
std::shared_ptr<MultiGroupTask::Channel> MultiGroupTask::PickChannelSoon() {
  if (std::shared_ptr<Channel> channel = PickChannel()) return channel;
  // While this worker watches, posts to unserved groups leave the work to it
  // (they neither wake nor add a worker); they note that they did.
  looking_.fetch_add(1);
  const int64_t until = SteadyNowNs() + kLookGraceNs;
  std::shared_ptr<Channel> channel;
  do {
    std::this_thread::yield();
    if (taskcnt_.Load() > 0) channel = PickChannel();
  } while (!channel && SteadyNowNs() < until && isTerminated_.load(std::memory_order_relaxed) == 0);
  looking_.fetch_sub(1);
  if (!channel) {
    // A post that counted on this worker just before it stopped watching is
    // seen by this last look.
    return PickChannel();
  }
  // The work taken may not be that of the posts that counted on a watcher:
  // those go on to another worker (or to growth) while more wait.
  if (left_to_lookers_.load(std::memory_order_relaxed) && left_to_lookers_.exchange(false) && AnyGroupUnserved()) {
    ServeWaiting();
  }
  return channel;
}

void MultiGroupTask::ServeChannel(Channel& channel) {
  for (;;) {
    bool ran = false;
    while (TaskNode* node = channel.TakeAll()) {
      int32_t counted = 0;  // tasks of this run already taken off the counts
      while (node != nullptr) {
        TaskNode* next = static_cast<TaskNode*>(node->next);
        if (counted == 0) {
          // The next few tasks are taken off the counts in one step, before
          // the first of them runs: the counts are shared with every poster,
          // and one change per task made them the worker's costliest step.
          // The tasks taken are out of the queue, in this worker's hands.
          for (TaskNode* n = node; n != nullptr && counted < kTasksCountedAtOnce; n = static_cast<TaskNode*>(n->next)) {
            ++counted;
          }
          channel.queue_size.fetch_sub(counted);
          taskcnt_.Add(-counted);
        }
        --counted;
        if (next != nullptr) __builtin_prefetch(&next->Value);
        // Run where it lies: moving it out first would touch every line of
        // the task once more, and the lines are still those of its poster.
        MultiGroupTaskRec& task = node->Value;
        if (isTerminated_.load() == 1) task.err = Error(kStoppingRunText);
        task.CallBack();
        release2Pool(node);
        ran = true;
        node = next;
      }
    }
    channel.last_activity_ns.store(SteadyNowNs());
    channel.task_current_work_cnt.fetch_sub(1);
    // A task posted while the work was ending would otherwise wait for the next poll.
    if (!channel.tryBeginWork()) return;
    // Counted but not linked yet: its poster is between the two steps.
    if (!ran) std::this_thread::yield();
  }
}

bool MultiGroupTask::IdleWait() {
  return idle_.Wait(std::chrono::nanoseconds(idle_wait_ns_.load(std::memory_order_relaxed)),
                    [&] { return isTerminated_.load() == 1; });
}

void MultiGroupTask::WorkerLoop(bool announced) {
  bool counted = true;
  // The exit bookkeeping runs on every way out, so Stop never waits for a
  // worker that is gone.
  struct ExitGuard {
    MultiGroupTask* pool;
    bool& counted;
    bool& announced;
    ~ExitGuard() {
      if (announced) pool->starting_.fetch_sub(1);
      if (counted) pool->worker_num_.fetch_sub(1);
      std::lock_guard lock(pool->life_mu_);
      --pool->threads_alive_;
      pool->life_cv_.notify_all();
    }
  } exit_guard{this, counted, announced};
  for (int n = 0;; ++n) {
    // Idle from before the look on: a post that the look misses wakes us.
    idle_.Announce();
    std::shared_ptr<Channel> channel = n == 0 ? PickChannelSoon() : PickChannel();
    const bool grown = announced;
    if (announced) {
      announced = false;
      starting_.fetch_sub(1);
    }
    if (channel) {
      // A wake-up meant for this worker goes on to the next one, and a worker
      // added for waiting work that found some adds the next while more wait
      // (a post adds one worker at a time; this goes on where it left off).
      // Only while some group still waits without a worker: a group that has
      // one gains nothing, and the worker added would leave at once.
      bool pass_on = idle_.Withdraw();
      if ((pass_on || grown) && AnyGroupUnserved()) ServeWaiting();
      ServeChannel(*channel);
      n = -1;
      continue;
    }
    if (isTerminated_.load() == 1) {
      idle_.Withdraw();
      break;
    }
    if (n % kCleanUpEveryNthCheck == 0) {
      if (TryLeave()) {
        if (idle_.Withdraw()) ServeWaiting();
        counted = false;
        break;
      }
      FreeIdleChannels();
    }
    IdleWait();
  }
}

void MultiGroupTask::FreeIdleChannels() {
  // What a look still held when it was retired goes now.
  retired_.Reclaim();
  double timeout = free_channel_timeout_secs_.load();
  if (timeout <= 0) return;
  int32_t free = 0;
  if (!free_channel_flag_.compare_exchange_strong(free, 1)) return;
  int64_t timeout_ns = static_cast<int64_t>(timeout * 1e9);
  int64_t now = SteadyNowNs();
  if (last_free_channel_ns_ == 0 || now - last_free_channel_ns_ > timeout_ns) {
    FreeIdleChannelsPass(timeout_ns);
    last_free_channel_ns_ = SteadyNowNs();
  }
  free_channel_flag_.store(0);
}

void MultiGroupTask::FreeIdleChannelsPass(int64_t timeout_ns) {
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(map_mu_);
    channels.reserve(channelMap_.size());
    for (const auto& [id, channel] : channelMap_) channels.push_back(channel);
  }
  for (const auto& channel : channels) {
    int64_t last = channel->last_activity_ns.load();
    if (channel->queue_size.load() != 0 || channel->task_current_work_cnt.load() != 0 || last == 0 ||
        SteadyNowNs() - last <= timeout_ns) {
      continue;
    }
    int32_t usable = Channel::kUsable;
    if (!channel->state.compare_exchange_strong(usable, Channel::kMarked)) continue;
    // A post that came meanwhile keeps the group.
    if (channel->queue_size.load() != 0) {
      channel->state.store(Channel::kUsable);
      continue;
    }
    bool removed = false;
    {
      std::lock_guard map_lock(map_mu_);
      auto it = channelMap_.find(channel->id);
      if (it != channelMap_.end() && it->second == channel) {
        channelMap_.erase(it);
        GroupTable* table = table_owner_.get();
        size_t i = channel->hash & table->mask;
        while (table->slots[i].load(std::memory_order_relaxed) != channel.get()) i = (i + 1) & table->mask;
        table->slots[i].store(GroupTable::Tombstone(), std::memory_order_seq_cst);
        removed = true;
        freed_groups_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    channel->state.store(Channel::kRemoved);
    // Looks that found it in the table may still be using it.
    if (removed) retired_.Retire(channel);
  }
}

namespace {
std::atomic<MultiGroupTask*> default_workers{nullptr};
std::atomic<int32_t> default_workers_flag{0};
}  // namespace

bool checkDefaultWorkers() {
  if (default_workers.load(std::memory_order_acquire) != nullptr) return true;
  int32_t unclaimed = 0;
  if (default_workers_flag.compare_exchange_strong(unclaimed, 1)) {
    auto pool = NewMultiGroupTask();
    pool->ConfigMaxWork(8192);
    pool->ConfigMinWork(2);
    pool->ConfigChannelMaxQueueSize(8192);
    pool->Start();
    // Never freed: the process-wide pool outlives every caller, static destructors included.
    default_workers.store(pool.release(), std::memory_order_release);
  } else {
    WaitForPublished(default_workers, kCreationWait);
  }
  return default_workers.load(std::memory_order_acquire) != nullptr;
}

MultiGroupTask& DefaultWorkers() {
  if (!checkDefaultWorkers()) Panic(AnyValue("DefaultWorkers创建失败!!!"));
  return *default_workers.load(std::memory_order_acquire);
}

}  // namespace gnss
