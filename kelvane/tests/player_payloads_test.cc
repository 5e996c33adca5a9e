// In-process tests of what the player window hands to the cloud and to the host where no
// end-to-end road reaches: the live broadcast's JSON documents with every kind of text the host can
// put in a live name, and the key/value list report, whose callback the player registers nowhere.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "ipc/async_pipe.h"
#include "ipc/end_point.h"
#include "ipc/process_packet.h"
#include "kelvane/kelvane_instance.h"
#include "kelvane/live_stream_json.h"
#include "kelvane/orvo_player_window.h"
#include "testing/test_host/host_pipe.h"

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

// ---- JSON documents -----------------------------------------------------------------------------

TEST(LiveStreamJsonTest, DocumentsAreCompactWithSortedKeys) {
  EXPECT_EQ(orvo::MixTaskJson(10001, "room-42", "cup-src", "cup-smooth-mix-13370000000123"),
            "{\"input_stream_list\":["
            "{\"content\":\"room-42\",\"mix_type\":0,\"type\":\"av_stream\",\"volume\":100},"
            "{\"content\":\"cup-src\",\"cover_mode\":0,\"mix_type\":1,\"type\":\"av_stream\","
            "\"volume\":100,\"z_order\":0}],"
            "\"node_type\":108,"
            "\"out_stream\":{\"stream_name\":\"cup-smooth-mix-13370000000123\"},"
            "\"timeout_internal\":180,"
            "\"uid\":10001}");
  EXPECT_EQ(orvo::RepublishTaskJson("cup", "cup-smooth-mix-13370000000123"),
            "{\"input_stream_list\":[{\"stream_name\":\"cup-smooth-mix-13370000000123\"}],"
            "\"node_type\":107,"
            "\"output_stream\":{\"stream_name\":\"cup\"}}");
  EXPECT_EQ(orvo::TaskConfigJson(), "{\"business_type\":65}");
}

TEST(LiveStreamJsonTest, UidIsItsLowWordTakenAsSigned) {
  const struct {
    int64_t uid;
    const char* member;
  } cases[] = {
      {0, "\"uid\":0}"},
      {2147483647, "\"uid\":2147483647}"},
      {0x80000000LL, "\"uid\":-2147483648}"},
      {0x180000000LL, "\"uid\":-2147483648}"},
      {0x100000005LL, "\"uid\":5}"},
      {-1, "\"uid\":-1}"},
      {-5000000000LL, "\"uid\":-705032704}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const std::string document = orvo::MixTaskJson(c.uid, "r", "s", "m");
    ASSERT_GE(document.size(), std::string(c.member).size());
    EXPECT_EQ(document.substr(document.size() - std::string(c.member).size()), c.member)
        << document;
  }
}

TEST(LiveStreamJsonTest, TextsAreEscapedAsTheCloudExpects) {
  const struct {
    const char* name;
    std::string live;
    std::string escaped;
  } cases[] = {
      {"plain", "cup", "cup"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other control bytes, upper-case hex", std::string("\x01\x1f", 2) + std::string(1, '\0'),
       "\\u0001\\u001F\\u0000"},
      {"'<' escaped, '>' and '&' not", "<b>&", "\\u003Cb>&"},
      {"an escape sequence typed as text stays text", "\\u001f", "\\\\u001f"},
      {"non-ASCII passes as UTF-8", "\xc3\xa9\xe4\xb8\xad", "\xc3\xa9\xe4\xb8\xad"},
      {"DEL passes", "\x7f", "\x7f"},
      {"a byte that is not UTF-8 becomes U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"a cut sequence becomes U+FFFD", "a\xc3", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orvo::RepublishTaskJson(c.live, "m"),
              "{\"input_stream_list\":[{\"stream_name\":\"m\"}],\"node_type\":107,"
              "\"output_stream\":{\"stream_name\":\"" + c.escaped + "\"}}");
    EXPECT_EQ(orvo::MixTaskJson(1, c.live, "s", "m").substr(0, 35 + c.escaped.size()),
              "{\"input_stream_list\":[{\"content\":\"" + c.escaped + "\"");
  }
}

// ---- The key/value list report ------------------------------------------------------------------

// The process-wide game instance with its endpoint connected to a host pipe in this process. The
// instance goes with the suite, at the end of an at-exit manager of the suite's own, so that later
// tests find none.
class ReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    at_exit_ = new base::AtExitManager;
    orvo::OrvoPlayerInstance& instance = orvo::g_player_instance.Get();
    host_ = new test_host::HostPipe;
    const std::string name = test_host::UniquePipeName("kelvane-report");
    ASSERT_TRUE(host_->Create(name));
    instance.config.pipe_name = name;
    instance.CreateEndPoint();
    ASSERT_TRUE(host_->WaitForClient());
    ASSERT_TRUE(host_->ReadAndCheckHello().ok);
    ASSERT_TRUE(host_->SendHello());
    for (int i = 0; i < 500 && !instance.endpoint->CanSend(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(instance.endpoint->CanSend());
  }

  static void TearDownTestSuite() {
    // Closing makes the endpoint report the broken pipe, which queues the teardown task and its
    // wake-up message for this thread. No loop runs them here: once queued, both go, so that no
    // stray message reaches the message-loop tests.
    orvo::OrvoPlayerInstance& instance = orvo::g_player_instance.Get();
    delete host_;
    host_ = nullptr;
    auto queued = [&instance]() {
      std::lock_guard<std::mutex> lock(instance.task_mutex);
      return !instance.tasks.empty();
    };
    for (int i = 0; i < 500 && !queued(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard<std::mutex> lock(instance.task_mutex);
      instance.tasks.clear();
    }
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    instance.async_pipe->Stop();
    delete at_exit_;
    at_exit_ = nullptr;
  }

  static base::AtExitManager* at_exit_;
  static test_host::HostPipe* host_;
};

base::AtExitManager* ReportTest::at_exit_ = nullptr;
test_host::HostPipe* ReportTest::host_ = nullptr;

TEST_F(ReportTest, KeyValueStringsGoOutInPairsAsAListOfRecords) {
  const char* strings[] = {"k1", "v1", "key 2", "", "odd"};
  const struct {
    const char* name;
    uint32_t count;
    std::string payload;
  } cases[] = {
      // List at tag 0 (09), its length 2 (00 02); each element a struct (0A) with the key at tag 0
      // (06 len text) and the value at tag 1 (16 len text), closed by 0B.
      {"five strings: two pairs, the odd last one ignored", 5,
       Bytes({0x09, 0x00, 0x02,
              0x0A, 0x06, 0x02, 'k', '1', 0x16, 0x02, 'v', '1', 0x0B,
              0x0A, 0x06, 0x05, 'k', 'e', 'y', ' ', '2', 0x16, 0x00, 0x0B})},
      {"one string: no pair", 1, Bytes({0x09, 0x0C})},
      {"none", 0, Bytes({0x09, 0x0C})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvo::OrvoPlayerWindow::VurazErozSetConfigCallback(nullptr, 0, 0, 0, c.count ? strings : nullptr,
                                                       c.count);
    ipc::ProcessPacket packet;
    ASSERT_EQ(host_->ReadPacket(packet), test_host::ReadStatus::kOk);
    EXPECT_EQ(packet.command, static_cast<int32_t>(ipc::Command::KeyValueList));
    EXPECT_EQ(std::string(packet.payload.begin(), packet.payload.end()), c.payload);
  }
}

}  // namespace
