#include "kelvane/orvo_player_window.h"

#include "kelvane/orvo_sdk_api.h"
#include "kelvane/orvo_sdk_wrapper.h"

namespace orvo {

namespace {

// The media library presents the game video in the window handed with this decode mode.
constexpr int32_t kVideoDecodeMode = 2;
// The only login mode the player joins a room with.
constexpr int32_t kLoginMode = 3;
// Passed beside the downlink record.
constexpr int32_t kDownlinkValue = 1;

constexpr char kScene[] = "pc_game_mix";
constexpr char kEmptyText[] = "";

}  // namespace

OrvoPlayerWindow::OrvoPlayerWindow() = default;

OrvoPlayerWindow::~OrvoPlayerWindow() = default;

bool OrvoPlayerWindow::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam,
                                            LPARAM lparam, LRESULT& result) {
  return false;
}

void OrvoPlayerWindow::OnFinalMessage(HWND hwnd) {}

bool OrvoPlayerWindow::Start(const StartParams& params) {
  g_sdk_wrapper.Get().KTMediaCAPI_SetVideoDecodeMode(kVideoDecodeMode, m_hWnd);
  uid = params.uid;
  room_id = params.room_id;
  LOG(INFO) << "room id:" << room_id << ",uid:" << uid;

  JoinRoom(params.app_id, kLoginMode, params.session_id, params.uid, params.ua, params.is_debug);

  if (!g_sdk_wrapper.Get().KTMediaCAPI_NewStreamId(room_id.c_str(), &stream_id)) {
    LOG(ERROR) << "call KTMediaCAPI_NewStreamId failed.";
    return false;
  }
  LOG(INFO) << "stream id:" << stream_id;
  return StartGame(params.game_id, params.game_type, params.game_level);
}

void OrvoPlayerWindow::JoinRoom(int32_t app_id, int32_t login_mode, int64_t session_id,
                                int64_t uid, const std::string& ua, bool is_debug) {
  LOG(INFO) << "join room app_id:" << app_id << " login_mode:" << login_mode
            << " session_id:" << session_id << " uid:" << uid << " ua:" << ua
            << " is_debug:" << is_debug;

  JoinRoomParams params = {};
  params.login_mode = login_mode % 4;
  params.app_id = app_id;
  params.session_id = session_id;
  params.session_id_again = session_id;
  params.uid = uid;
  params.value_one = 1;
  params.scene = kScene;
  params.ua = ua.c_str();
  params.empty_text = kEmptyText;
  params.is_debug = is_debug ? 1 : 0;
  g_sdk_wrapper.Get().KTMediaCAPI_JoinRoom(&params);
}

bool OrvoPlayerWindow::StartGame(const std::string& game_id, const std::string& game_type,
                                 const std::string& game_level) {
  LOG(INFO) << "game_id:" << game_id << ",game_type:" << game_type
            << ",game_level:" << game_level;

  DownlinkStreamParams params = {};
  params.value_101 = 101;
  params.flag_one = 1;
  params.empty_text = kEmptyText;
  params.game_id = game_id.c_str();
  params.game_type = game_type.c_str();
  params.value_30000 = 30000;
  if (g_sdk_wrapper.Get().KTMediaCAPI_OpenOrvoDownlinkStream(&stream_id, kDownlinkValue,
                                                             &params)) {
    is_pull_stream.store(true);
    return true;
  }
  LOG(ERROR) << "call KTMediaCAPI_OpenOrvoDownlinkStream failed,game_id:" << game_id
             << ",game_type:" << game_type << ",game_level:" << game_level;
  return false;
}

void OrvoPlayerWindow::StopGame() {
  LOG(INFO) << "Stop game; is pull stream:" << is_pull_stream.load()
            << ",stream id:" << stream_id;
  if (!is_pull_stream.load()) return;
  g_sdk_wrapper.Get().KTMediaCAPI_CloseOrvoDownlinkStream(stream_id);
  g_sdk_wrapper.Get().KTMediaCAPI_LeaveRoom();
  is_pull_stream.store(false);
}

void OrvoPlayerWindow::UpdateBitrate(uint32_t bitrate) {
  LOG(INFO) << "update bitrate :" << bitrate;
  g_sdk_wrapper.Get().KTMediaCAPI_VurazerozUpdateBitrate(static_cast<int32_t>(bitrate));
}

void OrvoPlayerWindow::SetVideoRatio(int32_t mode, double ratio) {
  LOG(INFO) << "set video ratio mode:" << mode << ",ratio:" << ratio;
  const bool result = g_sdk_wrapper.Get().KTMediaCAPI_SetVideoRatio(mode, ratio);
  LOG(INFO) << "call KTMediaCAPI_SetVideoRatio result:" << result;
}

bool OrvoPlayerWindow::RegisterSdkCallbacks() {
  // The eight registrations and their callbacks come with the media library's events.
  return true;
}

}  // namespace orvo
