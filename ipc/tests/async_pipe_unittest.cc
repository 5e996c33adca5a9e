// The I/O service: one thread, started once, ended by Stop only when no work is left.
#include "ipc/async_pipe.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace ipc {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The service is gone once the caller's pointer and the I/O thread's are both released.
bool ReleaseAndWaitForEnd(std::shared_ptr<AsyncPipe>& service, std::chrono::milliseconds timeout = 5000ms) {
  std::weak_ptr<AsyncPipe> weak = service;
  service.reset();
  return WaitUntil([&] { return weak.expired(); }, timeout);
}

TEST(AsyncPipeTest, SecondStartRunsNoSecondThread) {
  auto service = std::make_shared<AsyncPipe>();
  ASSERT_TRUE(service->Start());
  EXPECT_FALSE(service->Start());

  // Two handlers that each linger: with two threads running the context they would overlap.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> done{0};
  std::atomic<bool> on_test_thread{false};
  const auto test_thread = std::this_thread::get_id();
  for (int i = 0; i < 2; ++i) {
    asio::post(service->GetIoContext(), [&] {
      const int now = ++inside;
      if (now > most_inside) most_inside = now;
      if (std::this_thread::get_id() == test_thread) on_test_thread = true;
      std::this_thread::sleep_for(100ms);
      --inside;
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }));
  EXPECT_EQ(most_inside, 1);
  EXPECT_FALSE(on_test_thread);

  service->Stop();
  service->Stop();  // a second Stop does nothing
  EXPECT_TRUE(ReleaseAndWaitForEnd(service));
}

TEST(AsyncPipeTest, HandlerPostedBeforeStartRunsOnceStarted) {
  auto service = std::make_shared<AsyncPipe>();
  std::atomic<bool> ran{false};
  asio::post(service->GetIoContext(), [&] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(service->Start());
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  service->Stop();
  EXPECT_TRUE(ReleaseAndWaitForEnd(service));
}

TEST(AsyncPipeTest, StopBeforeStartKeepsTheWork) {
  auto service = std::make_shared<AsyncPipe>();
  service->Stop();
  ASSERT_TRUE(service->Start());
  // Idle for a while: had the work been released, run would have returned and the thread ended.
  std::this_thread::sleep_for(200ms);
  std::atomic<bool> ran{false};
  asio::post(service->GetIoContext(), [&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  service->Stop();
  EXPECT_TRUE(ReleaseAndWaitForEnd(service));
}

TEST(AsyncPipeTest, StopEndsTheThreadOnlyAfterPendingOperations) {
  auto service = std::make_shared<AsyncPipe>();
  ASSERT_TRUE(service->Start());
  std::atomic<bool> fired{false};
  auto timer = std::make_shared<asio::steady_timer>(service->GetIoContext(), 400ms);
  timer->async_wait([&fired, timer](const std::error_code&) { fired = true; });
  timer.reset();

  service->Stop();
  std::weak_ptr<AsyncPipe> weak = service;
  service.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(weak.expired()) << "the thread ended with an operation pending";
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(fired);
}

TEST(AsyncPipeTest, ThrowingHandlerEndsTheThread) {
  auto service = std::make_shared<AsyncPipe>();
  ASSERT_TRUE(service->Start());
  std::weak_ptr<AsyncPipe> weak = service;
  asio::post(service->GetIoContext(), [] { throw std::runtime_error("handler failure"); });
  // The thread ends and drops its reference although the work is still held: ours is the last one.
  EXPECT_TRUE(WaitUntil([&] { return weak.use_count() == 1; }));

  std::atomic<bool> ran{false};
  asio::post(service->GetIoContext(), [&] { ran = true; });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran);

  service->Stop();  // still releases the work; nothing else happens
  EXPECT_TRUE(ReleaseAndWaitForEnd(service, 100ms));
}

// Whoever owns the service hears of every end of the I/O thread but the one it asked for.
TEST(AsyncPipeTest, EndedHandlerHearsOfEveryEndButStop) {
  struct Case {
    const char* name;
    std::function<void(AsyncPipe&)> end;
    bool told;
  };
  const Case cases[] = {
      {"Stop", [](AsyncPipe& s) { s.Stop(); }, false},
      {"a handler throws",
       [](AsyncPipe& s) { asio::post(s.GetIoContext(), [] { throw std::runtime_error("handler failure"); }); },
       true},
      {"a handler throws after Stop, while an operation is pending",
       [](AsyncPipe& s) {
         auto timer = std::make_shared<asio::steady_timer>(s.GetIoContext(), 100ms);
         timer->async_wait([timer](const std::error_code&) { throw std::runtime_error("late failure"); });
         s.Stop();
       },
       true},
      {"the context is stopped behind the service's back", [](AsyncPipe& s) { s.GetIoContext().stop(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<AsyncPipe>();
    std::atomic<int> told{0};
    std::atomic<bool> on_test_thread{false};
    const auto test_thread = std::this_thread::get_id();
    service->SetEndedHandler([&] {
      if (std::this_thread::get_id() == test_thread) on_test_thread = true;
      ++told;
    });
    ASSERT_TRUE(service->Start());
    std::weak_ptr<AsyncPipe> weak = service;
    c.end(*service);
    // The handler runs before the thread lets go of the service.
    ASSERT_TRUE(WaitUntil([&] { return weak.use_count() == 1; }));
    EXPECT_EQ(told, c.told ? 1 : 0);
    EXPECT_FALSE(on_test_thread);
    service->Stop();
    EXPECT_TRUE(ReleaseAndWaitForEnd(service, 100ms));
  }
}

}  // namespace
}  // namespace ipc
