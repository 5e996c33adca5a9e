/*
 * Tests AtExitManager and LazyInstance. Callbacks registered with the innermost live manager run
 * in reverse order when it is destroyed; registrations made with no manager are lost; and
 * registrations from many threads all run. A LazyInstance is built once even when first used by
 * racing threads, lives inside its holder, and is rebuilt after its manager destroys it. The Leaky
 * kind is never destroyed, a throwing constructor leaves it uncreated, and it works from static
 * constructors. Shared counters are reset in SetUp, so each test only sees what it caused.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/at_exit.h"
#include "base/lazy_instance.h"

namespace {

// ---- AtExitManager -------------------------------------------------------------------------------

std::mutex g_order_lock;
std::vector<int> g_order;

// Turns the integer packed into the pointer by Tag back into a number and appends it under the
// lock, so threads can call it.
void Record(void* value) {
  std::lock_guard<std::mutex> lock(g_order_lock);
  g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(value)));
}

void* Tag(int value) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

class AtExitTest : public testing::Test {
 protected:
  void SetUp() override { g_order.clear(); }
};

TEST_F(AtExitTest, RunsHooksInReverseOrderWhenDestroyed) {
  {
    base::AtExitManager manager;
    base::AtExitManager::RegisterCallback(&Record, Tag(1));
    base::AtExitManager::RegisterCallback(&Record, Tag(2));
    base::AtExitManager::RegisterCallback(&Record, Tag(3));
    EXPECT_TRUE(g_order.empty());
  }
  EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
}

TEST_F(AtExitTest, InnermostLiveManagerTakesRegistrations) {
  {
    base::AtExitManager outer;
    base::AtExitManager::RegisterCallback(&Record, Tag(1));
    {
      base::AtExitManager inner;
      base::AtExitManager::RegisterCallback(&Record, Tag(2));
      base::AtExitManager::RegisterCallback(&Record, Tag(3));
    }
    EXPECT_EQ(g_order, (std::vector<int>{3, 2}));
    base::AtExitManager::RegisterCallback(&Record, Tag(4));  // the outer one is innermost again
  }
  // The inner manager ran 3 then 2 when its scope ended; the outer one then runs its own callbacks
  // newest first: 4, then 1.
  EXPECT_EQ(g_order, (std::vector<int>{3, 2, 4, 1}));
}

void RegisterAnother(void*) {
  Record(Tag(10));
  base::AtExitManager::RegisterCallback(&Record, Tag(11));
}

TEST_F(AtExitTest, HookRegisteredWhileRunningStillRuns) {
  {
    base::AtExitManager manager;
    base::AtExitManager::RegisterCallback(&Record, Tag(1));
    base::AtExitManager::RegisterCallback(&RegisterAnother, nullptr);
  }
  // RegisterAnother was registered last, so it runs first and records 10. Then 1 runs, and the 11
  // it added while the callbacks were running comes last.
  EXPECT_EQ(g_order, (std::vector<int>{10, 1, 11}));
}

TEST_F(AtExitTest, WithoutManagerRegistrationIsDropped) {
  base::AtExitManager::RegisterCallback(&Record, Tag(1));
  { base::AtExitManager later; }
  EXPECT_TRUE(g_order.empty());
}

std::atomic<int> g_counted_runs{0};
void Count(void*) {
  ++g_counted_runs;
}

TEST_F(AtExitTest, RegistrationFromManyThreads) {
  g_counted_runs = 0;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  {
    base::AtExitManager manager;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i)
          base::AtExitManager::RegisterCallback(&Count, nullptr);
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(g_counted_runs.load(), 0);
  }
  // 8 threads × 2000 registrations: all 16000 callbacks must run exactly once, none lost to the
  // concurrent registration.
  EXPECT_EQ(g_counted_runs.load(), kThreads * kEach);
}

// ---- LazyInstance --------------------------------------------------------------------------------

struct Counted {
  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;
  Counted() {
    ::Sleep(30);  // a slow constructor: the other first users must wait for it
    value = 42;
    ++constructed;
  }
  ~Counted() { ++destroyed; }
  int value = 0;
};
std::atomic<int> Counted::constructed{0};
std::atomic<int> Counted::destroyed{0};

// DestructorAtExit registers the destruction with the innermost live manager; Leaky registers
// nothing.
base::LazyInstance<Counted>::DestructorAtExit g_counted = LAZY_INSTANCE_INITIALIZER;
base::LazyInstance<Counted>::Leaky g_leaky_counted = LAZY_INSTANCE_INITIALIZER;

// Trivially destructible holders add no static destructor, so a global holder is never torn down
// after main.
static_assert(std::is_trivially_destructible<base::LazyInstance<Counted>::DestructorAtExit>::value,
              "a lazy instance adds no static destructor");
static_assert(std::is_trivially_destructible<base::LazyInstance<Counted>::Leaky>::value,
              "a lazy instance adds no static destructor");

// True when object lies within the holder's own bytes, meaning the instance was built in place,
// not on the heap.
bool InsideHolder(const void* holder, size_t holder_size, const void* object) {
  const char* begin = static_cast<const char*>(holder);
  const char* p = static_cast<const char*>(object);
  return p >= begin && p < begin + holder_size;
}

class LazyInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    Counted::constructed = 0;
    Counted::destroyed = 0;
  }
};

TEST_F(LazyInstanceTest, ConcurrentFirstUsesConstructOnceInPlace) {
  base::AtExitManager manager;
  constexpr int kThreads = 16;
  std::vector<Counted*> seen(kThreads, nullptr);
  // The threads spin until go is set, so all sixteen reach their first Pointer call at about the
  // same time, while the 30 ms constructor is running.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go)
        std::this_thread::yield();
      seen[t] = g_counted.Pointer();
      EXPECT_EQ(seen[t]->value, 42);  // never a half-made object
    });
  }
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(Counted::constructed.load(), 1);
  for (Counted* p : seen)
    EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(InsideHolder(&g_counted, sizeof(g_counted), seen[0])) << "the object lives in the holder";
  EXPECT_EQ(&g_counted.Get(), seen[0]);
  EXPECT_EQ(g_counted->value, 42);
  EXPECT_TRUE(g_counted.IsCreated());
}

// Many rounds of threads racing for the first use, the instance destroyed between rounds: each
// round makes exactly one object.
struct Quick {
  static std::atomic<int> constructed;
  Quick() { ++constructed; }
};
std::atomic<int> Quick::constructed{0};
base::LazyInstance<Quick>::DestructorAtExit g_quick = LAZY_INSTANCE_INITIALIZER;

// Each round's manager destroys g_quick at the end of the round, so every round races for a first
// use again. A round that built more than one object is counted.
TEST_F(LazyInstanceTest, RacingFirstUsesRoundAfterRound) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  int rounds_with_extra_objects = 0;
  for (int round = 0; round < kRounds; ++round) {
    Quick::constructed = 0;
    base::AtExitManager manager;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<Quick*> seen(kThreads, nullptr);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads)
          std::this_thread::yield();
        seen[t] = g_quick.Pointer();
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    if (Quick::constructed.load() != 1)
      ++rounds_with_extra_objects;
    for (Quick* p : seen)
      ASSERT_EQ(p, seen[0]);
  }
  EXPECT_EQ(rounds_with_extra_objects, 0);
}

// The inner manager destroys the object it saw created; the next Get builds a second one, and the
// outer manager destroys that one.
TEST_F(LazyInstanceTest, DestroyedByInnermostManagerThenCreatedAgain) {
  {
    base::AtExitManager outer;
    {
      base::AtExitManager inner;
      g_counted.Get();
      EXPECT_TRUE(g_counted.IsCreated());
    }
    EXPECT_EQ(Counted::destroyed.load(), 1);
    EXPECT_FALSE(g_counted.IsCreated());

    g_counted.Get();  // a new one, registered with the outer manager
    EXPECT_EQ(Counted::constructed.load(), 2);
    EXPECT_TRUE(g_counted.IsCreated());
  }
  EXPECT_EQ(Counted::destroyed.load(), 2);
  EXPECT_FALSE(g_counted.IsCreated());
}

TEST_F(LazyInstanceTest, LeakyIsNeverDestroyed) {
  {
    base::AtExitManager manager;
    EXPECT_FALSE(g_leaky_counted.IsCreated());
    Counted* first = g_leaky_counted.Pointer();
    EXPECT_TRUE(InsideHolder(&g_leaky_counted, sizeof(g_leaky_counted), first));
  }
  // The manager ended without destroying the instance, and it stays created for the rest of the
  // process.
  EXPECT_EQ(Counted::destroyed.load(), 0);
  EXPECT_TRUE(g_leaky_counted.IsCreated());
  EXPECT_EQ(Counted::constructed.load(), 1);
}

struct Throws {
  static int attempts;
  Throws() {
    if (++attempts == 1)
      throw 1;
  }
};
int Throws::attempts = 0;
base::LazyInstance<Throws>::Leaky g_throws = LAZY_INSTANCE_INITIALIZER;

// The first construction throws (attempts 1) and must leave the holder uncreated; the second Get
// tries again and succeeds, making attempts 2.
TEST_F(LazyInstanceTest, ConstructorThatThrowsLeavesItUncreated) {
  EXPECT_THROW(g_throws.Get(), int);
  EXPECT_FALSE(g_throws.IsCreated());
  g_throws.Get();
  EXPECT_TRUE(g_throws.IsCreated());
  EXPECT_EQ(Throws::attempts, 2);
}

// A holder is ready before any dynamic initialisation: a static constructor that runs before the
// holder's own definition may use it, and what it made is still there afterwards.
struct Early {
  int value = 7;
};
// g_uses_early is defined above g_early, so its constructor runs first. This declaration lets it
// reach the holder before the holder's own definition has been initialised.
extern base::LazyInstance<Early>::Leaky g_early;
Early* g_made_by_static_constructor = nullptr;
struct UsesLazyInstanceEarly {
  UsesLazyInstanceEarly() { g_made_by_static_constructor = g_early.Pointer(); }
} g_uses_early;
base::LazyInstance<Early>::Leaky g_early = LAZY_INSTANCE_INITIALIZER;

TEST_F(LazyInstanceTest, UsableFromStaticConstructors) {
  ASSERT_NE(g_made_by_static_constructor, nullptr);
  EXPECT_TRUE(g_early.IsCreated());
  EXPECT_EQ(g_early.Pointer(), g_made_by_static_constructor);
  EXPECT_EQ(g_early->value, 7);
}

}  // namespace
