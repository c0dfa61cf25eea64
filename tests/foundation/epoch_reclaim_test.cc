#include "foundation/epoch_reclaim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::Gate;

// Whether the list let go of an object: the test keeps only a weak handle.
struct Retired {
  std::weak_ptr<int> seen;
  bool Gone() const { return seen.expired(); }
};

// Other threads of the process (pool workers of earlier tests) open short
// sections of their own now and then, which may defer a reclaim a moment.
bool GoesSoon(RetireList& list, const Retired& r) {
  return testing::AwaitTrueWithin(std::chrono::seconds(30), [&] {
    list.Reclaim();
    return r.Gone();
  });
}

Retired RetireOne(RetireList& list) {
  auto object = std::make_shared<int>(7);
  Retired r{object};
  list.Retire(std::move(object));
  return r;
}

// A thread holding a section open (opened before `opened` is set) until the
// test opens `close`.
class Reader {
 public:
  Reader() {
    thread_ = std::thread([this] {
      ReadSection outer;
      {
        ReadSection inner;  // nested: closing it keeps the outer one open
      }
      opened_.Open();
      close_.Wait();
    });
    opened_.Wait();
  }
  void Close() {
    close_.Open();
    thread_.join();
  }
  ~Reader() {
    if (thread_.joinable()) Close();
  }

 private:
  Gate opened_;
  Gate close_;
  std::thread thread_;
};

TEST(RetireListTest, AnObjectGoesOnlyOnceTheSectionsOpenAtItsRetirementHaveClosed) {
  RetireList list;
  Retired unread = RetireOne(list);
  EXPECT_TRUE(GoesSoon(list, unread)) << "nothing reads it";

  Reader early;
  Retired during = RetireOne(list);
  Reader late;  // opened after the retirement: cannot have seen the object
  list.Reclaim();
  EXPECT_FALSE(during.Gone());
  early.Close();
  EXPECT_TRUE(GoesSoon(list, during)) << "the later section does not hold it";
  EXPECT_EQ(list.Pending(), 0u);

  Retired held = RetireOne(list);
  {
    ReadSection own;  // the caller's own section counts as well
    Retired mine = RetireOne(list);
    EXPECT_FALSE(mine.Gone());
  }
  late.Close();
  EXPECT_TRUE(GoesSoon(list, held));
}

TEST(RetireListTest, DestroyingTheListLetsGoOfWhatIsLeft) {
  Reader reader;
  Retired r;
  {
    RetireList list;
    r = RetireOne(list);
    EXPECT_FALSE(r.Gone());
    EXPECT_EQ(list.Pending(), 1u);
  }
  EXPECT_TRUE(r.Gone());
}

}  // namespace
}  // namespace gnss
