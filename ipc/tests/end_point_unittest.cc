// The endpoint against the test host: opening, the hello and its refusals, frame reading, the error
// path, and concurrent sending.
#include "ipc/end_point.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/async_pipe.h"
#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"
#include "testing/test_host/child_process.h"
#include "testing/test_host/host_pipe.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using test_host::HelloKind;
using test_host::HostPipe;
using test_host::ReadStatus;

// The refusal code the tests expect on_error to receive. It is built in the system category, so an
// equal comparison needs both the value and the category of the endpoint's report to match.
const std::error_code kHelloRefused(kHelloRefusedCode, std::system_category());

// The read error when the other end has closed: 109 (broken pipe) or, seen under Wine when the
// closing end was the server, 233 (no process at the other end).
bool IsPipeClosed(const std::error_code& error) {
  // Checking the category first keeps an error from another category with the same number from
  // counting as a closed pipe.
  return error.category() == std::system_category() &&
         (error.value() == ERROR_BROKEN_PIPE || error.value() == ERROR_PIPE_NOT_CONNECTED);
}

// Polls every 1 ms for state that has no notification, such as weak_ptr expiry or CanSend(). The
// condition is checked before the deadline on each pass, so it returns false only when the
// deadline has passed and the condition is still false.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Takes the string's bytes without a terminating null, so Text("60") is two bytes.
std::vector<char> Text(const std::string& s) {
  return std::vector<char>(s.begin(), s.end());
}

// Takes `a` by value and appends to that copy, so callers can nest calls and build one buffer
// holding several frames, while the caller's vectors stay unchanged.
std::vector<char> Concat(std::vector<char> a, const std::vector<char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the endpoint reports to its owner, and on which threads.
class Events {
 public:
  // The handler captures a shared_ptr so the Events object outlives the fixture if the endpoint
  // still holds the handler. It records the calling thread's id so TearDown can check which
  // threads ran handlers.
  EndPoint::ErrorHandler OnError(std::shared_ptr<Events> self) {
    return [self](const std::error_code& error) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->threads_.insert(std::this_thread::get_id());
      self->errors_.push_back(error);
      self->changed_.notify_all();
    };
  }
  // Copies the bytes into an owned vector, so a recorded message does not depend on the caller's
  // buffer after the call returns.
  EndPoint::MessageHandler OnMessage(std::shared_ptr<Events> self) {
    return [self](const char* data, size_t length) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->threads_.insert(std::this_thread::get_id());
      self->messages_.emplace_back(data, data + length);
      self->changed_.notify_all();
    };
  }

  // Uses wait_for with a predicate: it returns false only if the count is still short at the
  // timeout. The >= test means events beyond `count` still satisfy it.
  bool WaitForErrors(size_t count, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
  }
  bool WaitForMessages(size_t count, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  // Returns a copy taken under the lock, so callers can index the result without holding the mutex
  // while handlers keep appending.
  std::vector<std::error_code> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<std::vector<char>> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  // Guards all three collections. changed_ is notified after each addition so both waits re-check
  // their counts.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::error_code> errors_;
  std::vector<std::vector<char>> messages_;
  std::set<std::thread::id> threads_;
};

class EndPointTest : public ::testing::Test {
 protected:
  // A unique pipe name per test keeps successive or parallel tests from meeting a pipe left by
  // another.
  void SetUp() override {
    service_ = std::make_shared<AsyncPipe>();
    ASSERT_TRUE(service_->Start());
    name_ = test_host::UniquePipeName("kv-ipc-test");
  }

  // The host is closed first so the endpoint's pending read fails and can finish; only then can
  // releasing the endpoint destroy it. Every handler must have run on one thread other than the
  // test thread.
  void TearDown() override {
    host_.Close();
    EXPECT_TRUE(ReleaseEndPoint()) << "an operation of the endpoint is still pending";
    const std::set<std::thread::id> threads = events_->threads();
    EXPECT_LE(threads.size(), 1u) << "handlers ran on more than one thread";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "a handler ran on the test thread";
    EXPECT_LE(events_->errors().size(), 1u) << "on_error called more than once";
    // service_ is null here when the test already called ReleaseService, which resets it.
    if (service_) {
      EXPECT_TRUE(ReleaseService()) << "the I/O thread did not end";
    }
  }

  // Stops the service and drops the test's reference; true once the service is gone.
  bool ReleaseService() {
    // Stop comes before the reference is dropped. The weak_ptr then reveals whether anything else,
    // such as the I/O thread, still owns the service.
    service_->Stop();
    std::weak_ptr<AsyncPipe> service = service_;
    service_.reset();
    return WaitUntil([&] { return service.expired(); });
  }

  // As the game instance does: the end of the I/O thread reaches the endpoint.
  void MakeEndPoint() {
    // The ended handler captures only a weak_ptr, so the service does not keep the endpoint alive.
    // If the endpoint is already gone when the thread ends, the handler does nothing.
    endpoint_ = std::shared_ptr<EndPoint>(new EndPoint(service_->GetIoContext(), name_));
    std::weak_ptr<EndPoint> weak = endpoint_;
    service_->SetEndedHandler([weak] {
      if (std::shared_ptr<EndPoint> endpoint = weak.lock()) endpoint->OnIoServiceEnded();
    });
  }

  void OpenEndPoint() {
    // Reuses an endpoint the test built earlier, for example one given a hook with
    // SetPipeCreatedHookForTesting before opening.
    if (!endpoint_) MakeEndPoint();
    auto endpoint = endpoint_;
    auto events = events_;
    EndPoint::ErrorHandler on_error = error_handler_ ? error_handler_ : events->OnError(events);
    // Open is called on the I/O thread through post. The lambda holds its own shared_ptr copies so
    // the endpoint and events stay alive until it runs.
    asio::post(service_->GetIoContext(), [endpoint, events, on_error] {
      endpoint->Open(on_error, events->OnMessage(events));
    });
  }

  // Drops the test's reference; true when the endpoint is then destroyed, i.e. when no operation
  // of its own keeps it alive (reading has ended).
  bool ReleaseEndPoint(std::chrono::milliseconds timeout = 5000ms) {
    // The test's reference is dropped before the wait; otherwise expiry could never happen.
    std::weak_ptr<EndPoint> endpoint = endpoint_;
    endpoint_.reset();
    return WaitUntil([&] { return endpoint.expired(); }, timeout);
  }

  // The host serves, the endpoint opens as client; the endpoint's hello is checked.
  void ConnectHostFirst() {
    // The host creates the pipe first, so the endpoint opens as the client.
    ASSERT_TRUE(host_.Create(name_));
    OpenEndPoint();
    ASSERT_TRUE(host_.WaitForClient());
    const test_host::HelloCheck check = host_.ReadAndCheckHello();
    ASSERT_TRUE(check.ok) << check.problem;
  }

  void Handshake() {
    ASSERT_NO_FATAL_FAILURE(ConnectHostFirst());
    ASSERT_TRUE(host_.SendHello());
    // CanSend turns true only once the host's hello has been accepted, so later tests start from a
    // completed handshake.
    ASSERT_TRUE(WaitUntil([&] { return endpoint_->CanSend(); }));
  }

  struct SendResult {
    std::error_code error;
    size_t bytes = 0;
  };
  SendResult SendAndWait(std::vector<char> frame) {
    // The promise is held through a shared_ptr captured by the completion. A completion arriving
    // after this function gave up at the timeout then still has a live promise to set.
    auto done = std::make_shared<std::promise<SendResult>>();
    std::future<SendResult> result = done->get_future();
    endpoint_->Send(std::move(frame),
                    [done](const std::error_code& error, size_t bytes) { done->set_value(SendResult{error, bytes}); });
    if (result.wait_for(10s) != std::future_status::ready) {
      // A timeout is reported as a test failure and returned as timed_out, so callers' checks on
      // the error also fail rather than reading a default success.
      ADD_FAILURE() << "the send never completed";
      return SendResult{std::make_error_code(std::errc::timed_out), 0};
    }
    return result.get();
  }

  std::shared_ptr<AsyncPipe> service_;
  std::string name_;
  // Each fixture instance gets its own Events, created before SetUp runs.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<EndPoint> endpoint_;
  // When set, OpenEndPoint hands this to the endpoint instead of events_'s error handler.
  EndPoint::ErrorHandler error_handler_;
  HostPipe host_;
};

// --- Opening ---------------------------------------------------------------------------------------

enum class Opening { kHostServesFirst, kEndPointServesFirst, kHostConnectsBetweenCreationAndConnect };

// The names become the suffixes of the parameterised test names. The final return covers values
// outside the three enumerators.
std::string OpeningName(const ::testing::TestParamInfo<Opening>& info) {
  switch (info.param) {
    case Opening::kHostServesFirst: return "HostServesFirst";
    case Opening::kEndPointServesFirst: return "EndPointServesFirst";
    case Opening::kHostConnectsBetweenCreationAndConnect: return "HostConnectsBetweenCreationAndConnect";
  }
  return "?";
}

class EndPointOpeningTest : public EndPointTest, public ::testing::WithParamInterface<Opening> {};

// The opening order is varied three ways. Every path must end with the endpoint's hello sent
// unprompted and then traffic flowing in both directions.
TEST_P(EndPointOpeningTest, HelloGoesOutFirstThenPacketsFlowBothWays) {
  std::atomic<bool> hook_ran{false};
  std::atomic<bool> connected_in_gap{false};
  switch (GetParam()) {
    case Opening::kHostServesFirst:
      ASSERT_TRUE(host_.Create(name_));
      OpenEndPoint();
      ASSERT_TRUE(host_.WaitForClient());
      break;
    case Opening::kEndPointServesFirst:
      OpenEndPoint();
      ASSERT_TRUE(test_host::WaitForPipe(name_));
      std::this_thread::sleep_for(200ms);  // the endpoint now waits for the connection
      EXPECT_TRUE(events_->errors().empty());
      ASSERT_TRUE(host_.Connect(name_));
      break;
    case Opening::kHostConnectsBetweenCreationAndConnect:
      MakeEndPoint();
      // The hook connects the host from inside the endpoint's opening. hook_ran is set only after
      // TryConnect has stored its result, so the wait below reads a settled connected_in_gap.
      endpoint_->SetPipeCreatedHookForTesting([&] {
        connected_in_gap = host_.TryConnect(name_);
        hook_ran = true;
      });
      OpenEndPoint();
      ASSERT_TRUE(WaitUntil([&] { return hook_ran.load(); }));
      ASSERT_TRUE(connected_in_gap) << "error " << host_.last_error();
      break;
  }
  // The endpoint is the server in both cases where it opens before the host creates anything.
  EXPECT_EQ(endpoint_->is_server(), GetParam() != Opening::kHostServesFirst);

  // The endpoint's hello arrives without the host having sent anything.
  const test_host::HelloCheck check = host_.ReadAndCheckHello();
  ASSERT_TRUE(check.ok) << check.problem;
  // The endpoint runs in this process, so its hello must carry this process's id.
  EXPECT_EQ(static_cast<uint32_t>(check.hello.process_id), GetCurrentProcessId());
  // Sending stays closed until the peer's hello arrives.
  EXPECT_FALSE(endpoint_->CanSend());

  ASSERT_TRUE(host_.SendHello());
  ASSERT_TRUE(WaitUntil([&] { return endpoint_->CanSend(); }));

  // The message handler receives the body exactly as the host wrote it, without the frame header.
  const std::vector<char> command = test_host::MakePacketBody(4, Text("1280x720"));
  ASSERT_TRUE(host_.WriteFrame(command));
  ASSERT_TRUE(events_->WaitForMessages(1));
  EXPECT_EQ(events_->messages()[0], command);

  const std::vector<char> frame = BuildFrame(EncodeRecord(ProcessPacket(Command::Fps, Text("60"))));
  const SendResult sent = SendAndWait(frame);
  EXPECT_FALSE(sent.error) << sent.error.message();
  // The completion reports the byte count of the whole frame as built by BuildFrame, not only the
  // record.
  EXPECT_EQ(sent.bytes, frame.size());
  ProcessPacket packet;
  ASSERT_EQ(host_.ReadPacket(packet), ReadStatus::kOk);
  EXPECT_EQ(packet.command, static_cast<int32_t>(Command::Fps));
  EXPECT_EQ(packet.payload, Text("60"));
  EXPECT_TRUE(events_->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, EndPointOpeningTest,
                         ::testing::Values(Opening::kHostServesFirst, Opening::kEndPointServesFirst,
                                           Opening::kHostConnectsBetweenCreationAndConnect),
                         OpeningName);

TEST_F(EndPointTest, BusyPipeReportsTheCreationError) {
  ASSERT_TRUE(host_.Create(name_));
  // The occupant takes the host's only pipe instance, so the name stays busy.
  HostPipe occupant;
  ASSERT_TRUE(occupant.TryConnect(name_));
  ASSERT_TRUE(host_.WaitForClient());

  // What the system answers to a second "first instance" while the host serves the name.
  HANDLE probe = CreateNamedPipeA(test_host::PipePath(name_).c_str(), EndPoint::ServerOpenModeForTesting(),
                                  EndPoint::ServerPipeModeForTesting(), 1, 8192, 8192, 5000, nullptr);
  // The expected error is learned by repeating the endpoint's own creation call with its modes,
  // rather than by fixing a code in the test.
  const DWORD expected = GetLastError();
  ASSERT_EQ(probe, INVALID_HANDLE_VALUE);
  ASSERT_NE(expected, 0u);

  OpenEndPoint();
  ASSERT_TRUE(events_->WaitForErrors(1));
  EXPECT_EQ(events_->errors()[0], std::error_code(static_cast<int>(expected), std::system_category()));
  // A failed creation still leaves the endpoint marked as the server, with sending closed.
  EXPECT_TRUE(endpoint_->is_server());
  EXPECT_FALSE(endpoint_->CanSend());
}

TEST_F(EndPointTest, ServerPipeIsLocalOnlyByteModeAndSingleInstance) {
  EXPECT_NE(EndPoint::ServerPipeModeForTesting() & PIPE_REJECT_REMOTE_CLIENTS, 0u);
  EXPECT_EQ(EndPoint::ServerPipeModeForTesting() & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT), 0u);
  EXPECT_EQ(EndPoint::ServerOpenModeForTesting(),
            static_cast<uint32_t>(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED));

  OpenEndPoint();
  ASSERT_TRUE(host_.Connect(name_));
  DWORD flags = 0, out_size = 0, in_size = 0, instances = 0;
  // The host's handle is the client end, so PIPE_SERVER_END must be clear. A count of one confirms
  // the endpoint created a single instance.
  ASSERT_TRUE(GetNamedPipeInfo(host_.native_handle(), &flags, &out_size, &in_size, &instances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
  EXPECT_EQ(flags & PIPE_SERVER_END, 0u);
  EXPECT_EQ(instances, 1u);
  const test_host::HelloCheck check = host_.ReadAndCheckHello();
  EXPECT_TRUE(check.ok) << check.problem;
}

TEST_F(EndPointTest, SendWithoutAPipeFailsThroughItsCompletion) {
  MakeEndPoint();
  // No Open was called. The failure must arrive through the send's completion with zero bytes, not
  // as a thrown exception.
  const SendResult sent = SendAndWait(BuildFrame(Text("x")));
  EXPECT_EQ(sent.error, std::error_code(ERROR_INVALID_HANDLE, std::system_category()));
  EXPECT_EQ(sent.bytes, 0u);
  EXPECT_FALSE(endpoint_->CanSend());
}

// --- The peer's hello --------------------------------------------------------------------------------

struct HelloCase {
  const char* name;
  HelloKind kind;
  size_t piece_size;  // 0: the frame in one write
  // Whether the endpoint must accept this hello. Refused cases expect exactly one kHelloRefused
  // report.
  bool accepted;
};
void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

class EndPointHelloTest : public EndPointTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(EndPointHelloTest, AcceptsAHelloThatCarriesTheConstant) {
  const HelloCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectHostFirst());
  if (c.piece_size != 0) {
    // Pieces are written 5 ms apart so the endpoint sees the hello frame arrive across several
    // reads.
    ASSERT_TRUE(host_.WriteFrameInPieces(test_host::MakeHelloBody(c.kind, GetCurrentProcessId()), c.piece_size, 5ms));
  } else {
    ASSERT_TRUE(host_.SendHello(c.kind));
  }
  const std::vector<char> packet = test_host::MakePacketBody(4, Text("after hello"));

  if (c.accepted) {
    // An accepted hello must open sending and let the next frame through to on_message.
    ASSERT_TRUE(WaitUntil([&] { return endpoint_->CanSend(); }));
    ASSERT_TRUE(host_.WriteFrame(packet));
    ASSERT_TRUE(events_->WaitForMessages(1));
    EXPECT_EQ(events_->messages()[0], packet);
    EXPECT_TRUE(events_->errors().empty());
    return;
  }

  // A refused hello produces one report, and sending stays closed.
  ASSERT_TRUE(events_->WaitForErrors(1));
  EXPECT_EQ(events_->errors()[0], kHelloRefused);
  EXPECT_FALSE(endpoint_->CanSend());
  // Reading has ended: a later frame goes nowhere, and nothing holds the endpoint but us.
  host_.WriteFrame(packet, 1000ms);
  // A short wait is enough to observe that no frame is delivered once reading has ended.
  EXPECT_FALSE(events_->WaitForMessages(1, 200ms));
  EXPECT_TRUE(ReleaseEndPoint());
  // Releasing the endpoint destroys it, and the host must then see its end of the pipe close.
  EXPECT_TRUE(host_.WaitForPeerClose());
  EXPECT_EQ(events_->errors().size(), 1u);
}

// Per these cases, a missing or foreign process id is accepted, but a process id that is not an
// integer is refused, as is a packet sent in place of the hello.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndPointHelloTest,
    ::testing::Values(HelloCase{"Good", HelloKind::kGood, 0, true},
                      HelloCase{"FurtherFieldsIgnored", HelloKind::kExtraFields, 0, true},
                      HelloCase{"GoodInOneBytePieces", HelloKind::kGood, 1, true},
                      HelloCase{"WrongCode", HelloKind::kWrongCode, 0, false},
                      HelloCase{"NoCode", HelloKind::kNoCode, 0, false},
                      HelloCase{"NoProcessId", HelloKind::kNoProcessId, 0, true},
                      HelloCase{"ProcessIdOfNoPeer", HelloKind::kOtherProcessId, 0, true},
                      HelloCase{"ProcessIdNotInteger", HelloKind::kProcessIdNotInteger, 0, false},
                      HelloCase{"PacketInsteadOfHello", HelloKind::kPacketInstead, 0, false},
                      HelloCase{"WrongCodeInPieces", HelloKind::kWrongCode, 3, false}),
    [](const ::testing::TestParamInfo<HelloCase>& info) { return std::string(info.param.name); });

// A host in another process: its hello is accepted whatever process id it states, its own, the
// endpoint's process's or none at all.
struct PeerCase {
  const char* name;
  bool peer_serves;
  const wchar_t* claim;  // ipc_test_peer's third argument
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class EndPointPeerProcessTest : public EndPointTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(EndPointPeerProcessTest, HelloFromAnotherProcessIsAcceptedWhateverIdItStates) {
  const PeerCase& c = GetParam();
  // The peer executable is expected next to the test binary.
  const std::wstring peer_exe = test_host::ChildProcess::ExecutableDirectory() + L"ipc_test_peer.exe";
  // The arguments are the mode, the pipe name and the id claim. The name is widened element by
  // element.
  const std::wstring args = std::wstring(c.peer_serves ? L"serve " : L"connect ") +
                            std::wstring(name_.begin(), name_.end()) + L" " + c.claim;
  test_host::ChildProcess peer;
  ASSERT_TRUE(peer.Start(peer_exe, args)) << "error " << peer.last_error();
  if (c.peer_serves) {
    // When the peer serves, the test waits for its pipe to exist so the endpoint opens as the
    // client.
    ASSERT_TRUE(test_host::WaitForPipe(name_));
  }
  OpenEndPoint();
  // The test waits for either outcome before checking is_server, so a refused hello fails at the
  // next line instead of hanging.
  ASSERT_TRUE(WaitUntil([&] { return !events_->messages().empty() || !events_->errors().empty(); }));
  EXPECT_EQ(endpoint_->is_server(), !c.peer_serves);

  ASSERT_TRUE(events_->WaitForMessages(1)) << "the hello was refused";
  EXPECT_EQ(events_->messages()[0], test_host::MakePacketBody(4, Text("ping")));
  EXPECT_TRUE(endpoint_->CanSend());
  const SendResult sent = SendAndWait(BuildFrame(EncodeRecord(ProcessPacket(Command::TsInfo, Text("pong")))));
  EXPECT_FALSE(sent.error) << sent.error.message();
  DWORD exit_code = 0;
  // The peer exits on its own after its exchange, and a zero exit code is expected.
  ASSERT_TRUE(peer.Wait(10s, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  // Once the peer process has gone, the endpoint's pending read fails; that failure is the one
  // error reported.
  EXPECT_TRUE(events_->WaitForErrors(1));  // the peer has gone
  EXPECT_PRED1(IsPipeClosed, events_->errors()[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndPointPeerProcessTest,
    ::testing::Values(PeerCase{"PeerServesStatesItsOwnId", true, L"self"},
                      PeerCase{"EndPointServesPeerStatesItsOwnId", false, L"self"},
                      PeerCase{"PeerServesStatesTheEndPointsId", true, L"endpoint"},
                      PeerCase{"EndPointServesPeerStatesTheEndPointsId", false, L"endpoint"},
                      PeerCase{"PeerServesStatesNoId", true, L"none"}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

// --- Frames after the handshake ---------------------------------------------------------------------

TEST_F(EndPointTest, BodyInPiecesArrivesOnceWhole) {
  ASSERT_NO_FATAL_FAILURE(Handshake());
  // The payload's byte values run 0 to 255 and then wrap, so the 300 bytes also repeat values, in
  // a fixed order.
  std::vector<char> payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
  const std::vector<char> body = test_host::MakePacketBody(6, payload);
  // Pieces of 7 bytes written 3 ms apart split both the header and the body.
  ASSERT_TRUE(host_.WriteFrameInPieces(body, 7, 3ms));
  ASSERT_TRUE(events_->WaitForMessages(1));
  // A second message within 100 ms would mean a partial body had been delivered on its own.
  EXPECT_FALSE(events_->WaitForMessages(2, 100ms));
  EXPECT_EQ(events_->messages()[0], body);
}

TEST_F(EndPointTest, FramesInOneWriteArriveSeparatelyInOrder) {
  ASSERT_NO_FATAL_FAILURE(Handshake());
  const std::vector<char> a = test_host::MakePacketBody(4, Text("a"));
  const std::vector<char> b = test_host::MakePacketBody(10, std::vector<char>(5000, 'b'));
  const std::vector<char> c = test_host::MakePacketBody(8, Text("c"));
  // All three frames, the middle one 5000 bytes long, go out in a single write. The endpoint must
  // split them by their headers and keep their order.
  ASSERT_TRUE(host_.WriteBytes(Concat(Concat(BuildFrame(a), BuildFrame(b)), BuildFrame(c))));
  ASSERT_TRUE(events_->WaitForMessages(3));
  EXPECT_EQ(events_->messages(), (std::vector<std::vector<char>>{a, b, c}));
}

TEST_F(EndPointTest, SecondHelloAfterTheHandshakeGoesToOnMessage) {
  ASSERT_NO_FATAL_FAILURE(Handshake());
  // After the handshake, hello-shaped frames, including one with a wrong code, are ordinary
  // messages and are not checked again.
  ASSERT_TRUE(host_.SendHello(HelloKind::kWrongCode));
  ASSERT_TRUE(host_.SendHello(HelloKind::kGood));
  ASSERT_TRUE(events_->WaitForMessages(2));
  EXPECT_EQ(events_->messages()[0], test_host::MakeHelloBody(HelloKind::kWrongCode, GetCurrentProcessId()));
  EXPECT_EQ(events_->messages()[1], test_host::MakeHelloBody(HelloKind::kGood, GetCurrentProcessId()));
  EXPECT_TRUE(events_->errors().empty());
  EXPECT_TRUE(endpoint_->CanSend());
}

// A zero-length frame ends the connection: it is reported like a read error, and nothing more is
// read, so the owner (which tears the game down) is never left with a pipe that nobody watches.
struct ZeroLengthCase {
  const char* name;
  bool after_handshake;
};
void PrintTo(const ZeroLengthCase& c, std::ostream* os) { *os << c.name; }

class EndPointZeroLengthTest : public EndPointTest, public ::testing::WithParamInterface<ZeroLengthCase> {};

TEST_P(EndPointZeroLengthTest, ZeroLengthHeaderIsReportedAndEndsReading) {
  const ZeroLengthCase& c = GetParam();
  if (c.after_handshake) {
    ASSERT_NO_FATAL_FAILURE(Handshake());
  } else {
    ASSERT_NO_FATAL_FAILURE(ConnectHostFirst());  // the header comes where the hello should
  }
  // A complete packet follows the zero header; the test then checks that the packet is never
  // delivered.
  ASSERT_TRUE(host_.WriteHeader(0));
  ASSERT_TRUE(host_.SendPacket(4, Text("unread")));

  ASSERT_TRUE(events_->WaitForErrors(1));
  EXPECT_EQ(events_->errors()[0], PipeError::kZeroLengthFrame);
  EXPECT_FALSE(events_->WaitForMessages(1, 200ms));
  // The zero header does not change the send state: sending stays open after the handshake and
  // stays closed before it.
  EXPECT_EQ(endpoint_->CanSend(), c.after_handshake);  // left as the header found it
  // Destruction after release shows that no read was left pending to keep the endpoint alive.
  EXPECT_TRUE(ReleaseEndPoint()) << "a read is still pending";
  EXPECT_TRUE(host_.WaitForPeerClose());
  EXPECT_EQ(events_->errors().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndPointZeroLengthTest,
                         ::testing::Values(ZeroLengthCase{"AfterTheHandshake", true},
                                           ZeroLengthCase{"InPlaceOfTheHello", false}),
                         [](const ::testing::TestParamInfo<ZeroLengthCase>& info) {
                           return std::string(info.param.name);
                         });

struct CloseCase {
  const char* name;
  std::vector<char> written_before_close;
  bool can_send_after;  // false when a body read was pending
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class EndPointHostClosesTest : public EndPointTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(EndPointHostClosesTest, ReadErrorReachesOnErrorOnce) {
  const CloseCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Handshake());
  if (!c.written_before_close.empty()) {
    ASSERT_TRUE(host_.WriteBytes(c.written_before_close));
  }
  // The pause lets the endpoint consume the written bytes before the pipe closes, so each case
  // fails in its intended read.
  std::this_thread::sleep_for(50ms);
  host_.Close();

  ASSERT_TRUE(events_->WaitForErrors(1));
  EXPECT_PRED1(IsPipeClosed, events_->errors()[0]);
  // Per these cases, sending stays open when the close interrupts a header but is closed once a
  // header has announced a body.
  EXPECT_EQ(endpoint_->CanSend(), c.can_send_after);
  if (c.can_send_after) {
    // The owner may still write; the failure goes to the write's completion, never to on_error.
    const SendResult sent = SendAndWait(BuildFrame(Text("late")));
    // A write after the close must fail through its completion, which keeps on_error at one
    // report.
    EXPECT_TRUE(sent.error);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_->errors().size(), 1u);
  EXPECT_TRUE(events_->messages().empty());
}

// {0x0A, 0x00} is two bytes, fewer than a full header per the case name, while MakeHeader(10)
// announces a 10-byte body that never fully arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndPointHostClosesTest,
    ::testing::Values(CloseCase{"WaitingForHeader", {}, true},
                      CloseCase{"InsideHeader", {0x0A, 0x00}, true},
                      CloseCase{"AfterHeader", test_host::MakeHeader(10), false},
                      CloseCase{"InsideBody", Concat(test_host::MakeHeader(10), Text("abc")), false}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  uint32_t announced;
  bool refused;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class EndPointFrameSizeTest : public EndPointTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EndPointFrameSizeTest, BodiesOver16MiBAreRefused) {
  const SizeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Handshake());
  ASSERT_TRUE(host_.WriteHeader(c.announced));
  if (c.refused) {
    ASSERT_TRUE(events_->WaitForErrors(1));
    EXPECT_EQ(events_->errors()[0], PipeError::kFrameTooLarge);
    // Refusing an oversized header leaves sending open; only reading ends.
    EXPECT_TRUE(endpoint_->CanSend());
    // The endpoint must be destroyed after release, which shows no read is left pending after the
    // refusal.
    EXPECT_TRUE(ReleaseEndPoint()) << "reading should have ended";
  } else {
    // Announced at the limit: the body is read and delivered.
    std::vector<char> body(c.announced);
    // Every 4096th byte is set to i >> 12, for example byte 8192 gets 2. A block delivered out of
    // place would then compare unequal.
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i >> 12);
    // Long timeouts, because a body at the limit is large.
    ASSERT_TRUE(host_.WriteBytes(body, 60s));
    ASSERT_TRUE(events_->WaitForMessages(1, 30s));
    EXPECT_TRUE(events_->messages()[0] == body);
    EXPECT_TRUE(events_->errors().empty());
  }
}

// 0xFFFFFFFFu is the largest value a uint32_t header can announce.
INSTANTIATE_TEST_SUITE_P(Cases, EndPointFrameSizeTest,
                         ::testing::Values(SizeCase{"AtTheLimit", kMaxFrameBodyLength, false},
                                           SizeCase{"OneOverTheLimit", kMaxFrameBodyLength + 1, true},
                                           SizeCase{"Largest", 0xFFFFFFFFu, true}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// --- The end of the I/O thread ------------------------------------------------------------------------

TEST_F(EndPointTest, EndOfTheIoThreadReachesOnErrorAndEveryWriteFails) {
  ASSERT_NO_FATAL_FAILURE(Handshake());

  struct Outcomes {
    std::mutex mutex;
    std::vector<std::error_code> errors;
  };
  auto queued = std::make_shared<Outcomes>();
  auto record = [](std::shared_ptr<Outcomes> outcomes) {
    return [outcomes](const std::error_code& error, size_t bytes) {
      std::lock_guard<std::mutex> lock(outcomes->mutex);
      // Records the error when no bytes were written. A nonzero count becomes message_size, so a
      // write that went out shows up as a mismatch below.
      outcomes->errors.push_back(bytes == 0 ? error : std::make_error_code(std::errc::message_size));
    };
  };

  // Writes wait behind a handler that holds the I/O thread and then throws, which ends the thread.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<bool> holding{false};
  // The holding flag tells the test the I/O thread is blocked before the sends are made, so all
  // ten queue behind this handler.
  asio::post(service_->GetIoContext(), [released, &holding] {
    holding = true;
    released.wait();
    // The handler waits until release is set and then throws, ending the thread with the ten
    // writes still queued.
    throw std::runtime_error("handler failure");
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  constexpr size_t kQueued = 10;
  for (size_t i = 0; i < kQueued; ++i) endpoint_->Send(BuildFrame(Text("queued")), record(queued));
  release->set_value();

  ASSERT_TRUE(events_->WaitForErrors(1));
  EXPECT_EQ(events_->errors()[0], PipeError::kIoThreadEnded);
  EXPECT_FALSE(endpoint_->CanSend());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(queued->mutex);
    return queued->errors.size() == kQueued;
  })) << "writes queued before the end never completed";
  // Every queued write must complete with kIoThreadEnded rather than be dropped.
  EXPECT_EQ(queued->errors, std::vector<std::error_code>(kQueued, PipeError::kIoThreadEnded));

  // Later writes fail at once, on the calling thread, instead of queueing.
  constexpr size_t kLater = 1000;
  size_t failed_at_once = 0;
  for (size_t i = 0; i < kLater; ++i) {
    std::error_code error;
    bool completed = false;
    // The completion captures locals by reference. This relies on it running before Send returns,
    // which the completed check right after the call requires.
    endpoint_->Send(BuildFrame(Text("later")), [&](const std::error_code& e, size_t) {
      error = e;
      completed = true;
    });
    if (completed && error == PipeError::kIoThreadEnded) ++failed_at_once;
  }
  EXPECT_EQ(failed_at_once, kLater);
  // No frame may reach the host after the end.
  EXPECT_TRUE(host_.ExpectSilence(100ms)) << "a frame went out after the end";
  EXPECT_EQ(events_->errors().size(), 1u);

  // Nothing runs the endpoint's pending read any more: it goes with the service.
  EXPECT_TRUE(ReleaseService());
}

// An on_error that throws (out of memory while it hands its work on, say) ends the I/O thread
// before its report has finished: the owner still hears of the end.
TEST_F(EndPointTest, OnErrorThatThrowsIsToldOfTheEndOfTheIoThread) {
  struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::error_code> errors;
  };
  auto reports = std::make_shared<Reports>();
  // Throws only on the first report, so the second report, the end of the thread, can go through
  // and be recorded.
  error_handler_ = [reports](const std::error_code& error) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(reports->mutex);
      reports->errors.push_back(error);
      first = reports->errors.size() == 1;
    }
    reports->changed.notify_all();
    if (first) throw std::bad_alloc();
  };
  ASSERT_NO_FATAL_FAILURE(Handshake());
  // Closing the host makes the pending read fail, which triggers the first report, the one that
  // throws.
  host_.Close();

  // The lock is held across both waits and the checks that follow, so the reports are read without
  // racing a late handler.
  std::unique_lock<std::mutex> lock(reports->mutex);
  ASSERT_TRUE(reports->changed.wait_for(lock, 10s, [&] { return reports->errors.size() >= 2; }))
      << "the end of the I/O thread was never reported";
  // Nothing more comes.
  EXPECT_FALSE(reports->changed.wait_for(lock, 100ms, [&] { return reports->errors.size() > 2; }));
  EXPECT_TRUE(IsPipeClosed(reports->errors[0])) << reports->errors[0].message();
  EXPECT_EQ(reports->errors[1], PipeError::kIoThreadEnded);
  lock.unlock();
  EXPECT_FALSE(endpoint_->CanSend());
  EXPECT_TRUE(ReleaseService());
}

// --- Concurrent senders ------------------------------------------------------------------------------

// Payload of packet `seq` of sender `thread`: the thread, the sequence number (little-endian), then a
// filler whose length and bytes both depend on the two.
std::vector<char> StressPayload(uint8_t thread, uint32_t seq) {
  // Example: thread 2, seq 1 gives (37 + 202) % 700 = 239 filler bytes and a 244-byte payload,
  // whose first filler byte is 2 * 31 + 1 + 0 = 63.
  const size_t filler = (seq * 37u + thread * 101u) % 700u;
  std::vector<char> payload(5 + filler);
  payload[0] = static_cast<char>(thread);
  for (int i = 0; i < 4; ++i) payload[1 + i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  // The filler values are truncated to char, so only their low 8 bits are stored and compared.
  for (size_t i = 0; i < filler; ++i) payload[5 + i] = static_cast<char>(thread * 31u + seq + i);
  return payload;
}

TEST_F(EndPointTest, ConcurrentSendersNeverInterleaveFrames) {
  constexpr int kThreads = 8;
  constexpr uint32_t kPerThread = 10000;
  // 8 threads times 10000 packets gives 80000 frames that must all arrive intact.
  constexpr size_t kTotal = kThreads * kPerThread;
  ASSERT_NO_FATAL_FAILURE(Handshake());

  // Shared with the completions, which may outlive this scope if the test fails early.
  struct Counters {
    std::atomic<size_t> completed{0};
    std::atomic<size_t> failed{0};
  };
  auto counters = std::make_shared<Counters>();
  std::atomic<size_t>& completed = counters->completed;
  std::atomic<size_t>& failed = counters->failed;
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (uint32_t seq = 0; seq < kPerThread; ++seq) {
        const ProcessPacket packet(Command::VideoPosition, StressPayload(static_cast<uint8_t>(t), seq));
        // The completion captures counters by shared_ptr because it may run after the test body
        // has returned.
        endpoint_->Send(BuildFrame(EncodeRecord(packet)), [counters](const std::error_code& error, size_t) {
          if (error) ++counters->failed;
          ++counters->completed;
        });
      }
    });
  }
  go = true;

  // Frames from different threads may interleave with each other, but each thread's sequence
  // numbers must arrive in order, starting at 0.
  std::vector<uint32_t> next(kThreads, 0);
  std::string problem;
  size_t received = 0;
  // Stops at the first problem, so later frames are not read after the stream is known to be out
  // of step.
  while (received < kTotal && problem.empty()) {
    ProcessPacket packet;
    const ReadStatus status = host_.ReadPacket(packet, 30s);
    if (status != ReadStatus::kOk) {
      problem = std::string("read ") + test_host::ToString(status) + " after " + std::to_string(received);
      break;
    }
    if (packet.command != static_cast<int32_t>(Command::VideoPosition) || packet.payload.size() < 5) {
      problem = "mangled packet after " + std::to_string(received);
      break;
    }
    const uint8_t thread = static_cast<uint8_t>(packet.payload[0]);
    uint32_t seq = 0;
    // Rebuilds the little-endian sequence number from payload bytes 1 to 4.
    for (int i = 0; i < 4; ++i) seq |= static_cast<uint32_t>(static_cast<uint8_t>(packet.payload[1 + i])) << (8 * i);
    // A thread byte of 8 or more would index past next, so it is reported before next is indexed.
    if (thread >= kThreads || seq != next[thread]) {
      problem = "thread " + std::to_string(thread) + " sent " + std::to_string(seq) + " where " +
                (thread < kThreads ? std::to_string(next[thread]) : std::string("nothing")) + " was due";
      break;
    }
    // Regenerating the payload from its thread and sequence number catches any corrupted byte in
    // the filler.
    if (packet.payload != StressPayload(thread, seq)) {
      problem = "payload of thread " + std::to_string(thread) + " #" + std::to_string(seq) + " differs";
      break;
    }
    ++next[thread];
    ++received;
  }
  // The senders are joined before any result is checked, so none is still calling Send on the
  // endpoint.
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(received, kTotal);
  // Completions may still be arriving after the host has read every frame, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return completed == kTotal; }, 30s)) << completed << " of " << kTotal << " completed";
  EXPECT_EQ(failed, 0u);
  // Silence after all frames were read shows that none was sent twice.
  EXPECT_TRUE(host_.ExpectSilence(50ms)) << "more frames than were sent";
}

}  // namespace
}  // namespace ipc
