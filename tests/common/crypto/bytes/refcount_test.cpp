// Reference-counted holders and handles.
#include "common/crypto/bytes/refcount.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The virtual destructor lets an object adopted as Derived be destroyed through a Tracked handle.
// The counter records how many destructions ran.
struct Tracked {
  explicit Tracked(int* destroyed) : destroyed(destroyed) {}
  virtual ~Tracked() { ++*destroyed; }
  int* destroyed;
};

struct Derived : Tracked {
  using Tracked::Tracked;
  int extra = 7;
};

// Its constructor always throws, so its destructor never runs and the counter must stay at 0.
struct ThrowsOnBuild {
  explicit ThrowsOnBuild(int* destroyed) : destroyed(destroyed) { throw std::runtime_error("no"); }
  ~ThrowsOnBuild() { ++*destroyed; }
  int* destroyed;
};

TEST(RefCount, ReleaseDisposesAndFreesOnlyAtTheLastReference) {
  int destroyed = 0;
  // Allocate gives raw storage holding one reference. The caller builds the object in place and
  // only then sets the constructed flag.
  RefCountObj<Tracked>* holder = RefCountObj<Tracked>::Allocate();
  ASSERT_NE(holder, nullptr);
  new (holder->Object()) Tracked(&destroyed);
  holder->MarkConstructed();
  holder->AddRef();
  ASSERT_EQ(holder->Count(), 2);
  // Release returns the count left, and the object lives until that count reaches 0.
  EXPECT_EQ(holder->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(holder->Count(), 1);
  // The last release runs the destructor and frees the block (ASan reports a
  // leak when it does not).
  EXPECT_EQ(holder->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, ObjectNotFullyConstructedIsFreedButNotDestroyed) {
  int destroyed = 0;
  RefCountObj<Tracked>* holder = RefCountObj<Tracked>::Allocate();
  ASSERT_NE(holder, nullptr);
  new (holder->Object()) Tracked(&destroyed);
  EXPECT_EQ(holder->Constructed(), 0);
  // Without MarkConstructed the flag stays 0, so the last release frees the block without running
  // the destructor.
  EXPECT_EQ(holder->Release(), 0);
  EXPECT_EQ(destroyed, 0);

  // A constructor that throws leaves the flag at 0: the handle is empty and
  // nothing is destroyed or leaked.
  CountedPtr<ThrowsOnBuild> failed = MakeCounted<ThrowsOnBuild>(&destroyed);
  EXPECT_TRUE(failed.IsEmpty());
  EXPECT_EQ(destroyed, 0);
}

TEST(RefCount, HandlesShareOneReferenceEach) {
  int destroyed = 0;
  {
    CountedPtr<Tracked> a = MakeCounted<Tracked>(&destroyed);
    ASSERT_TRUE(a);
    // MakeCounted builds the object in place, marks it constructed and starts at one reference.
    EXPECT_EQ(a.Holder()->Count(), 1);
    EXPECT_EQ(a.Holder()->Constructed(), 1);
    CountedPtr<Tracked> b = a;
    EXPECT_EQ(a.Holder()->Count(), 2);
    EXPECT_EQ(b.Get(), a.Get());

    CountedPtr<Tracked>& self = b;
    b = self;  // self-assignment changes nothing
    EXPECT_EQ(a.Holder()->Count(), 2);

    CountedPtr<Tracked> c;
    // Moving transfers the reference without touching the count; Reset then drops one reference.
    c = std::move(b);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(a.Holder()->Count(), 2);
    c.Reset();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(a.Holder()->Count(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, AssignmentReleasesTheOldObject) {
  int first = 0, second = 0;
  CountedPtr<Tracked> a = MakeCounted<Tracked>(&first);
  CountedPtr<Tracked> b = MakeCounted<Tracked>(&second);
  // a held the only reference to its first object, so the assignment drops that count to 0 and
  // destroys the object at once.
  a = b;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(b.Holder()->Count(), 2);
  a = CountedPtr<Tracked>();
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(b.Holder()->Count(), 1);
}

TEST(RefCount, AdoptedObjectIsDeletedThroughItsVirtualDestructor) {
  int destroyed = 0;
  {
    CountedPtr<Tracked> base = AdoptCounted<Tracked>(new Derived(&destroyed));
    ASSERT_TRUE(base);
    // An adopted object reports constructed as 0, yet it is still destroyed at the last release.
    EXPECT_EQ(base.Holder()->Constructed(), 0);
    CountedPtr<Tracked> copy = base;
    EXPECT_EQ(base.Holder()->Count(), 2);
  }
  EXPECT_EQ(destroyed, 1);
  // Adopting null gives a handle with no object, and Reset on it is still allowed.
  CountedPtr<Tracked> none = AdoptCounted<Tracked>(nullptr);
  EXPECT_EQ(none.Get(), nullptr);
  none.Reset();
}

TEST(RefCount, DerivedHandleConvertsToBaseHandle) {
  int destroyed = 0;
  {
    CountedPtr<Derived> d = MakeCounted<Derived>(&destroyed);
    // Converting a Derived handle to a Tracked handle shares the same holder and adds one
    // reference.
    CountedPtr<Tracked> b = d;
    EXPECT_EQ(d.Holder()->Count(), 2);
    EXPECT_EQ(static_cast<Tracked*>(d.Get()), b.Get());
    CountedPtr<Tracked> moved = std::move(d);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(b.Holder()->Count(), 2);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, CountsStayExactUnderConcurrentCopies) {
  int destroyed = 0;
  CountedPtr<Tracked> shared = MakeCounted<Tracked>(&destroyed);
  std::vector<std::thread> threads;
  // Four threads each make and drop 20000 copies at the same time. Any lost update on the count
  // would leave it different from 1 or destroy the object early.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        CountedPtr<Tracked> copy = shared;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.Holder()->Count(), 1);
  EXPECT_EQ(destroyed, 0);
}

}  // namespace
