#include "foundation/multi_group_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "foundation/panic.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::AwaitTrue;
using testing::AwaitTrueWithin;
using testing::Gate;

// Crash dumps of this process in the log folder.
int DumpFilesOfThisProcess() {
  std::error_code ec;
  const std::string mark = Sprintf("-%d-", static_cast<int64_t>(getpid()));
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.find(mark) != std::string::npos && name.ends_with("-dump.log") && !name.ends_with("fatal-dump.log")) ++n;
  }
  return n;
}

TEST(MultiGroupTaskTest, GroupsRunInOrderWithoutOverlap) {
  constexpr int kGroups = 50;
  constexpr int kTasks = 200;
  constexpr int kPosters = 8;
  struct GroupState {
    std::atomic<bool> running{false};
    int next = 0;  // touched only by the group's running task
    std::atomic<int> faults{0};
  };
  std::vector<GroupState> groups(kGroups);
  std::atomic<int> done{0};
  auto pool = NewMultiGroupTask();
  pool->Start();

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      // Each poster owns the groups g ≡ p (mod 8) and interleaves them.
      for (int i = 0; i < kTasks; ++i) {
        for (int g = p; g < kGroups; g += kPosters) {
          Error err = pool->PostTaskArgs(
              "group-" + std::to_string(g),
              [&](MultiGroupTaskRec& task) {
                GroupState& state = groups[task.Args.at(0).AsSigned()];
                if (state.running.exchange(true)) ++state.faults;
                if (task.Args.at(1).AsSigned() != state.next) ++state.faults;
                state.next = static_cast<int>(task.Args.at(1).AsSigned()) + 1;
                state.running = false;
                ++done;
              },
              g, i);
          ASSERT_FALSE(err) << err.message();
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  AwaitTrue([&] { return done.load() == kGroups * kTasks; });
  for (int g = 0; g < kGroups; ++g) {
    EXPECT_EQ(groups[g].faults.load(), 0) << "group " << g;
    EXPECT_EQ(groups[g].next, kTasks) << "group " << g;
  }
  EXPECT_GT(pool->WorkerNum(), 1);
  EXPECT_EQ(pool->TaskCnt(), 0);
}

// Every poster makes groups as it goes, the same ones as the others, so the
// table of groups is filled and copied into larger ones while posts and
// workers look in it; no post may land in a group of its own or be lost.
TEST(MultiGroupTaskTest, GroupsMadeWhilePostingAreFoundByEveryPoster) {
  constexpr int kGroups = 3000;
  constexpr int kPosters = 4;
  std::vector<std::atomic<int>> ran(kGroups);
  std::vector<std::atomic<int>> faults(kGroups);
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(2);
  pool->ConfigMaxWork(16);
  pool->Start();
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int g = 0; g < kGroups; ++g) {
        ASSERT_FALSE(pool->PostTaskFunc(std::string("g").append(std::to_string(g)), [&, g] {
          // Tasks of one group never overlap: the count moves by one at a time.
          int before = ran[g].load();
          std::this_thread::yield();
          if (!ran[g].compare_exchange_strong(before, before + 1)) ++faults[g];
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  AwaitTrue([&] { return pool->TaskCnt() == 0; });
  pool->Stop();
  EXPECT_EQ(pool->GroupCount(), static_cast<size_t>(kGroups));
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_EQ(ran[g].load(), kPosters) << "group " << g;
    ASSERT_EQ(faults[g].load(), 0) << "group " << g;
  }
}

TEST(MultiGroupTaskTest, FaultingTaskIsDumpedAndTheGroupGoesOn) {
  std::atomic<bool> next_ran{false};
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(1);
  pool->Start();
  int dumps_before = DumpFilesOfThisProcess();
  ASSERT_FALSE(pool->PostTaskFunc("link-1", [] { throw std::runtime_error("frame too large"); }));
  ASSERT_FALSE(pool->PostTaskFunc("link-1", [&] { next_ran = true; }));
  AwaitTrue([&] { return next_ran.load(); });
  EXPECT_EQ(DumpFilesOfThisProcess(), dumps_before + 1);
  EXPECT_EQ(pool->WorkerNum(), 1);
}

TEST(MultiGroupTaskTest, FullGroupRefusesWhileOthersRun) {
  Gate gate;
  std::atomic<int> done{0};
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(2);
  pool->ConfigChannelMaxQueueSize(3);
  pool->Start();
  ASSERT_FALSE(pool->PostTaskFunc("busy", [&] { gate.Wait(); }));
  AwaitTrue([&] { return pool->TaskCnt() == 0; });  // the worker holds it
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool->PostTaskFunc("busy", [&] { ++done; }));
  Error err = pool->PostTaskFunc("busy", [&] { ++done; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "队列[busy]超过堆积数量[3]！");
  ASSERT_FALSE(pool->PostTaskFunc(42, [&] { ++done; }));
  AwaitTrue([&] { return done.load() == 1; });  // another group runs beside the busy one
  gate.Open();
  AwaitTrue([&] { return done.load() == 4; });
}

// Counts the tasks running at once; each holds its worker until `want` run
// together (or the limit passes, which a fault in the growth would cause).
class Concurrency {
 public:
  explicit Concurrency(int want) : want_(want) {}
  void Run() {
    std::unique_lock lock(mu_);
    peak_ = std::max(peak_, ++running_);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return peak_ >= want_; });
    --running_;
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  const int want_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int peak_ = 0;
};

TEST(MultiGroupTaskTest, PostsGrowWorkersUntilTheGroupsRunInParallel) {
  constexpr int kGroups = 40;
  Gate gate;
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(2);
  pool->Start();
  // Both workers of the minimum are held.
  ASSERT_FALSE(pool->PostTaskFunc("held-1", [&] { gate.Wait(); }));
  ASSERT_FALSE(pool->PostTaskFunc("held-2", [&] { gate.Wait(); }));
  AwaitTrue([&] { return pool->TaskCnt() == 0; });
  // Posts grow the pool while more than 5 tasks wait, so all but 5 of the
  // groups get a worker of their own while they are being posted.
  Concurrency concurrency(kGroups - 5);
  std::atomic<int> done{0};
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_FALSE(pool->PostTaskFunc(g, [&] {
      concurrency.Run();
      ++done;
    }));
  }
  EXPECT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return concurrency.Peak() >= kGroups - 5; }))
      << "at most " << concurrency.Peak() << " groups ran at once";
  // One worker per group at most, give or take the few that were started for
  // a group another worker reached first: the pool counts a task as waiting
  // until its worker has taken it off the count, so such a worker finds
  // nothing and leaves. Runaway growth would pass any such margin.
  EXPECT_LE(pool->WorkerNum(), 2 + kGroups + kGroups / 4);
  // Up to 5 tasks may still wait for a worker of the minimum.
  gate.Open();
  AwaitTrue([&] { return done.load() == kGroups; });
  // With their groups done, the added workers leave down to the minimum.
  EXPECT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return pool->WorkerNum() == 2; }))
      << pool->WorkerNum() << " workers stayed";
}

TEST(MultiGroupTaskTest, WaitingBehindABusyGroupAddsNoWorker) {
  Gate gate;
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(1);
  pool->Start();
  ASSERT_FALSE(pool->PostTaskFunc("busy", [&] { gate.Wait(); }));
  AwaitTrue([&] { return pool->TaskCnt() == 0; });
  // Only the busy group's own worker may take these: another would find no
  // work and leave at once, as would the next one added for the next post.
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(pool->PostTaskFunc("busy", [] {}));
  EXPECT_EQ(pool->WorkerNum(), 1);
  gate.Open();
  AwaitTrue([&] { return pool->TaskCnt() == 0; });
}

TEST(MultiGroupTaskTest, APostWakesAnIdleWorkerAtOnce) {
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(1);
  // Without the wake-up every task below would wait for the idle worker's
  // next look, far beyond the limit.
  pool->ConfigIdleWaitTime(std::chrono::minutes(10));
  pool->Start();
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_FALSE(pool->PostTaskFunc("link", [&] { ran = true; }));
    ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return ran.load(); })) << "task " << i;
  }
  EXPECT_EQ(pool->WorkerNum(), 1);
}

TEST(MultiGroupTaskTest, StopRunsWhatIsQueuedAndRefusesNewPosts) {
  Gate gate;
  std::mutex seen_mu;
  std::vector<std::string> errs;
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(1);
  pool->Start();
  ASSERT_FALSE(pool->PostTaskFunc("g", [&] { gate.Wait(); }));
  for (int i = 0; i < 3; ++i) {
    MultiGroupTaskRec task;
    task.Cb = [&](MultiGroupTaskRec& t) {
      std::lock_guard lock(seen_mu);
      errs.push_back(t.err.message());
    };
    ASSERT_FALSE(pool->PostTask("g", std::move(task)));
  }
  std::thread stopper([&] { pool->Stop(); });
  Error refused;
  AwaitTrue([&] { return bool(refused = pool->PostTaskFunc("g", [] {})); });
  EXPECT_EQ(refused.message(), "[停止工作]不能压入任务");
  gate.Open();
  stopper.join();
  EXPECT_EQ(pool->WorkerNum(), 0);
  EXPECT_EQ(errs, std::vector<std::string>(3, "[工作停止]请勿执行耗时操作"));
}

TEST(MultiGroupTaskTest, IdleGroupIsRemovedAndMadeAgainOnTheNextPost) {
  std::atomic<int> done{0};
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(1);
  pool->ConfigFreeChannelTimeout(0.05);
  pool->Start();
  ASSERT_FALSE(pool->PostTaskFunc("topic", [&] { ++done; }));
  AwaitTrue([&] { return done.load() == 1; });
  AwaitTrue([&] { return pool->GroupCount() == 0; });
  EXPECT_EQ(pool->FreedGroupCnt(), 1);
  ASSERT_FALSE(pool->PostTaskFunc("topic", [&] { ++done; }));
  AwaitTrue([&] { return done.load() == 2; });
}

// An object that names a group (a link, a subscriber) is held by its group
// only: once the idle group is removed, nothing of the pool keeps it alive.
TEST(MultiGroupTaskTest, AnObjectsGroupLetsTheObjectGoWhenRemoved) {
  struct Link : ValueObject {
    std::string TextForm() const override { return "link"; }
  };
  auto link = std::make_shared<Link>();
  std::atomic<int> done{0};
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(1);
  pool->ConfigFreeChannelTimeout(0.05);
  pool->Start();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool->PostTaskFunc(GroupId(link), [&] { ++done; }));
  AwaitTrue([&] { return done.load() == 3; });
  AwaitTrue([&] { return pool->GroupCount() == 0; });
  // The clean-up pass may still hold its list of the groups for a moment.
  EXPECT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return link.use_count() == 1; }))
      << link.use_count() << " holders";
}

TEST(MultiGroupTaskTest, PostingDuringTheCleanUpNeverLosesATask) {
  constexpr int kPosters = 8;
  constexpr int kPosts = 1500;
  constexpr int kGroupCount = 16;
  std::atomic<int> ran{0};
  std::atomic<bool> posting{true};
  auto pool = NewMultiGroupTask();
  pool->ConfigMinWork(4);
  pool->ConfigFreeChannelTimeout(1e-9);  // every idle group goes at every pass
  pool->Start();

  std::thread cleaner([&] {
    while (posting.load()) pool->FreeIdleChannels();
  });
  std::vector<std::thread> posters;
  std::atomic<int> refused{0};
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        if (pool->PostTaskFunc((p + i) % kGroupCount, [&] { ++ran; })) ++refused;
        if (i % 8 == 0) std::this_thread::yield();  // let groups fall idle now and then
      }
    });
  }
  for (auto& t : posters) t.join();
  posting = false;
  cleaner.join();
  EXPECT_EQ(refused.load(), 0);
  // A task lost in a removed group never runs.
  EXPECT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return ran.load() == kPosters * kPosts; }))
      << ran.load() << " of " << kPosters * kPosts << " ran";
  EXPECT_GT(pool->FreedGroupCnt(), 0);
  EXPECT_EQ(pool->TaskCnt(), 0);
}

// A thread that posts to the same group of pools made one after another (a
// new pool often gets the address of the one destroyed before) reaches each
// pool's own group: none of the tasks goes to a group of a pool that is gone.
TEST(MultiGroupTaskTest, EachPoolOfASeriesRunsItsTasks) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    auto pool = NewMultiGroupTask();
    pool->ConfigMinWork(1);
    pool->Start();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool->PostTaskFunc("writer", [&] { ++ran; }));
    ASSERT_TRUE(AwaitTrueWithin(std::chrono::seconds(30), [&] { return ran.load() == 3; })) << "round " << round;
  }
}

TEST(DefaultWorkersTest, MadeOnceForConcurrentFirstCallers) {
  MultiGroupTask* seen[4] = {};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { seen[i] = &DefaultWorkers(); });
  for (auto& t : callers) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_GE(seen[0]->WorkerNum(), 2);

  std::atomic<bool> ran{false};
  ASSERT_FALSE(DefaultWorkers().PostTaskFunc("collector", [&] { ran = true; }));
  AwaitTrue([&] { return ran.load(); });
}

}  // namespace
}  // namespace gnss
