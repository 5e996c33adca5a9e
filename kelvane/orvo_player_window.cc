#include "kelvane/orvo_player_window.h"

#include <utility>

#include "base/logging.h"
#include "base/time/time.h"
#include "kelvane/kelvane_instance.h"
#include "kelvane/live_stream_json.h"
#include "kelvane/orvo_sdk_api.h"
#include "kelvane/orvo_sdk_wrapper.h"
#include "kelvane/player_payloads.h"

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

// The play event that shows the window.
constexpr KTMEDIA_C_ENUM_PlayEvent kFirstFrameEvent = 0;

// Live broadcast: what the media library gets for the publish stream and its audio upload.
constexpr char kSourceSuffix[] = "-src";
constexpr char kMixInfix[] = "-smooth-mix-";
constexpr int32_t kAudioUploadChannels = 2;
constexpr int32_t kAudioUploadSampleRate = 44100;
constexpr int32_t kPublishValue100 = 100;
constexpr char kMixTaskType[] = "mix";
constexpr char kRepublishTaskType[] = "repub";

// How much of a refused, overlong broadcast name its log line shows.
constexpr size_t kRefusedNameShownBytes = 64;

// Sends one packet to the host from the calling thread; dropped once the game instance is gone.
void Report(ipc::Command command, std::vector<char> payload) {
  OrvoPlayerInstance::WithLiveInstance([&](OrvoPlayerInstance& instance) {
    instance.SendPacket(ipc::ProcessPacket(command, std::move(payload)));
  });
}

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
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    uid = params.uid;
    room_id = params.room_id;
  }
  LOG(INFO) << "room id:" << logging::Escaped(room_id) << ",uid:" << uid;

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
            << " session_id:" << session_id << " uid:" << uid << " ua:" << logging::Escaped(ua)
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
  LOG(INFO) << "game_id:" << logging::Escaped(game_id)
            << ",game_type:" << logging::Escaped(game_type)
            << ",game_level:" << logging::Escaped(game_level);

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
  LOG(ERROR) << "call KTMediaCAPI_OpenOrvoDownlinkStream failed,game_id:"
             << logging::Escaped(game_id) << ",game_type:" << logging::Escaped(game_type)
             << ",game_level:" << logging::Escaped(game_level);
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


// ---- Media library callbacks --------------------------------------------------------------------

bool OrvoPlayerWindow::RegisterSdkCallbacks() {
  OrvoSdkWrapper& sdk = g_sdk_wrapper.Get();
  sdk.KTMediaCAPI_SetCallback_TsInfo(this, 0, &OrvoPlayerWindow::TsInfoCallback);
  sdk.KTMediaCAPI_SetCallback_Fps(this, 0, &OrvoPlayerWindow::FpsCallback);
  sdk.KTMediaCAPI_SetCallback_VideoPosition(this, 0, &OrvoPlayerWindow::VideoPositionCallback);
  sdk.KTMediaCAPI_SetCallback_PublishReady(this, 0, &OrvoPlayerWindow::PublishReadyCallback);
  sdk.KTMediaCAPI_SetCallback_CloudStreamTaskRes(this, 0,
                                                 &OrvoPlayerWindow::CloudStreamTaskResCallback);
  sdk.KTMediaCAPI_SetCallback_AudioData(this, 0, &OrvoPlayerWindow::AudioDataCallback);
  sdk.KTMediaCAPI_SetCallback_VideoRequireAnIFrame(
      this, 0, &OrvoPlayerWindow::VideoRequireAnIFrameCallback);
  sdk.KTMediaCAPI_SetCallback_PlayEventNotice(this, 0,
                                              &OrvoPlayerWindow::PlayEventNoticeCallback);
  return true;
}

void WINAPI OrvoPlayerWindow::TsInfoCallback(void* user, int32_t, int32_t,
                                             const TsInfoItem* items, uint32_t count) {
  Report(ipc::Command::TsInfo, TsInfoPayload(items, count));
}

void WINAPI OrvoPlayerWindow::FpsCallback(void* user, int32_t, int32_t fps) {
  FpsPayload payload;
  payload.fps = fps;
  Report(ipc::Command::Fps, ipc::EncodeRecord(payload));
}

void WINAPI OrvoPlayerWindow::VideoPositionCallback(void* user, int32_t, int32_t top,
                                                    int32_t left, int32_t width, int32_t height) {
  LOG(INFO) << "on video position changed left:" << left << ",top:" << top << ",width:" << width
            << ",height:" << height;
  VideoPositionPayload payload;
  payload.top = top;
  payload.left = left;
  payload.width = width;
  payload.height = height;
  Report(ipc::Command::VideoPosition, ipc::EncodeRecord(payload));
}

void WINAPI OrvoPlayerWindow::CloudStreamTaskResCallback(void* user, int32_t, int32_t, int32_t,
                                                         int32_t, int32_t, int32_t) {}

void WINAPI OrvoPlayerWindow::AudioDataCallback(void* user, int32_t, int64_t value, int32_t,
                                                int32_t, int32_t) {
  // The library may report from several threads at once: exactly one of them finds the flag
  // clear, because the test and the set are one step.
  OrvoPlayerWindow* window = static_cast<OrvoPlayerWindow*>(user);
  if (window->audio_data_reported.exchange(true)) return;
  AudioDataPayload payload;
  payload.value = value;
  Report(ipc::Command::AudioData, ipc::EncodeRecord(payload));
}

void WINAPI OrvoPlayerWindow::VideoRequireAnIFrameCallback(void* user, int32_t, int64_t value) {
  VideoRequireAnIFramePayload payload;
  payload.value = value;
  Report(ipc::Command::VideoRequireAnIFrame, ipc::EncodeRecord(payload));
}

void WINAPI OrvoPlayerWindow::PlayEventNoticeCallback(void* user, int32_t, int32_t, int32_t,
                                                      KTMEDIA_C_ENUM_PlayEvent event) {
  PlayEventNoticePayload payload;
  payload.event = event;
  Report(ipc::Command::PlayEventNotice, ipc::EncodeRecord(payload));
  if (user) static_cast<OrvoPlayerWindow*>(user)->OnPlayEventNotice(event);
}

void WINAPI OrvoPlayerWindow::VurazErozSetConfigCallback(void* user, int32_t, int32_t, int32_t,
                                                         const char* const* strings,
                                                         uint32_t count) {
  Report(ipc::Command::KeyValueList, ipc::EncodeRecord(KeyValueListFromStrings(strings, count)));
}

// ---- Host commands ------------------------------------------------------------------------------

void OrvoPlayerWindow::OnUpdateResolution(const std::vector<char>& payload) {
  g_player_instance.Get().PostTask([window = this, bytes = payload]() {
    const UpdateResolutionPayload record =
        ipc::DecodeRecord<UpdateResolutionPayload>(bytes.data(), bytes.size());
    LOG(INFO) << "update resolution mode:" << record.mode << ",ratio:" << record.ratio;
    window->SetVideoRatio(record.mode, record.ratio);
  });
}

void OrvoPlayerWindow::OnBitrateChanged(const std::vector<char>& payload) {
  // Straight to the media library, not through UpdateBitrate (which logs a line of its own).
  g_player_instance.Get().PostTask([bytes = payload]() {
    const BitrateChangedPayload record =
        ipc::DecodeRecord<BitrateChangedPayload>(bytes.data(), bytes.size());
    LOG(INFO) << "update bitrate:" << record.bitrate;
    g_sdk_wrapper.Get().KTMediaCAPI_VurazerozUpdateBitrate(record.bitrate);
  });
}

void OrvoPlayerWindow::OnPlayEventNotice(KTMEDIA_C_ENUM_PlayEvent event) {
  // A media library thread: once the game instance is gone the event has nowhere to go.
  OrvoPlayerInstance::WithLiveInstance([window = this, event](OrvoPlayerInstance& instance) {
    instance.PostTask([window, event]() {
      LOG(INFO) << "on play event notice:" << event;
      // After the teardown the handle is gone and ShowWindow fails without effect.
      if (event == kFirstFrameEvent) ::ShowWindow(window->m_hWnd, SW_SHOWNORMAL);
    });
  });
}

// ---- Live broadcast -----------------------------------------------------------------------------

void OrvoPlayerWindow::OnStartLiveStream(const std::vector<char>& payload) {
  g_player_instance.Get().PostTask(
      [window = this, bytes = payload]() { window->RunStartLiveStream(bytes); });
}

void OrvoPlayerWindow::OnEndLiveStream(const std::vector<char>& payload) {
  LOG(INFO) << "on end live stream.";
  g_player_instance.Get().PostTask([window = this]() { window->RunEndLiveStream(); });
}

void OrvoPlayerWindow::OnSetMicphoneStatus(const std::vector<char>& payload) {
  g_player_instance.Get().PostTask(
      [window = this, bytes = payload]() { window->RunSetMicphoneStatus(bytes); });
}

void OrvoPlayerWindow::RunStartLiveStream(const std::vector<char>& payload) {
  const StartLiveStreamPayload record =
      ipc::DecodeRecord<StartLiveStreamPayload>(payload.data(), payload.size());
  // The name goes on into three stream names and, escaped, several times into the cloud's
  // documents and the log: a name as large as a frame would make each of them as large.
  if (record.name.size() > kMaxLiveNameBytes) {
    LOG(ERROR) << "start live stream failed on a name longer than " << kMaxLiveNameBytes
               << " bytes, live id:" << record.live_id
               << ",name length:" << static_cast<uint64_t>(record.name.size())
               << ",name begins:"
               << logging::Escaped(std::string_view(record.name).substr(0, kRefusedNameShownBytes));
    return;
  }
  // The media library takes the name as NUL-terminated text: a name with a NUL byte would reach
  // it cut short, unlike the name in the cloud's documents.
  if (record.live_id == 0 || record.name.empty() ||
      record.name.find('\0') != std::string::npos) {
    LOG(ERROR) << "start live stream failed on invalid param, live id:" << record.live_id
               << ",stream name:" << logging::Escaped(record.name);
    return;
  }
  // The stream before would otherwise keep its microphone and upload running for good.
  if (PublishStreamInUse()) RunEndLiveStream();
  const std::string source_name = record.name + kSourceSuffix;
  LOG(INFO) << "on start live stream name:" << logging::Escaped(record.name)
            << ",live id:" << record.live_id;
  StartLiveStream(source_name, record.live_id, record.name);
}

bool OrvoPlayerWindow::StartLiveStream(const std::string& stream_name, int64_t live_id,
                                       const std::string& live_name) {
  LOG(INFO) << "Start live stream name:" << logging::Escaped(stream_name)
            << ",live_id:" << live_id;

  // The library writes the id into a copy, which starts from the current id. A refused request
  // stores nothing, whatever the library left in the copy: the stream before keeps its name, its
  // id and, once ended, its end, so that a late publish-ready report for it is still ignored.
  // A granted id is stored together with the name, under the lock, so that a publish-ready report
  // on another thread never pairs one stream's id with another's name; the lock is never held
  // across a call into the library.
  uint64_t new_id = upload_stream_id;
  if (!g_sdk_wrapper.Get().KTMediaCAPI_NewStreamId(stream_name.c_str(), &new_id)) {
    LOG(ERROR) << "create new stream id failed" << logging::Escaped(stream_name);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    live_stream_name = live_name;
    upload_stream_id = new_id;
    // The library may report the stream ready before the opening returns.
    publish_phase = PublishPhase::kOpening;
    publish_mic_started = false;
    publish_upload_started = false;
    ++publish_generation;
  }

  PublishStreamParams params = {};
  params.live_id = live_id;
  params.flag_one = 1;
  params.value_100 = kPublishValue100;
  params.empty_text_1 = kEmptyText;
  params.empty_text_2 = kEmptyText;
  params.empty_text_3 = kEmptyText;
  if (g_sdk_wrapper.Get().KTMediaCAPI_OpenOrvoPublishStream(upload_stream_id, &params)) {
    std::lock_guard<std::mutex> lock(publish_mutex);
    publish_phase = PublishPhase::kOpen;
    is_publishing = true;
    return true;
  }
  LOG(ERROR) << "start live failed on call open publish stream";
  // No stream, so no microphone or upload for it: stop what a ready report started meanwhile. A
  // report still on its way finds the stream closed and stops what it started itself.
  bool stop_mic;
  bool stop_upload;
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    publish_phase = PublishPhase::kClosed;
    stop_mic = publish_mic_started;
    stop_upload = publish_upload_started;
    publish_mic_started = false;
    publish_upload_started = false;
  }
  if (stop_mic) g_sdk_wrapper.Get().KTMediaCAPI_StopMicCaputre(new_id);
  if (stop_upload) g_sdk_wrapper.Get().KTMediaCAPI_StopEncodedAudioUpload(new_id);
  return false;
}

void WINAPI OrvoPlayerWindow::PublishReadyCallback(void* user, int32_t, int32_t, int32_t, int32_t,
                                                   int32_t) {
  LOG(INFO) << "on public stream ready.";
  if (user) static_cast<OrvoPlayerWindow*>(user)->OnPublishReady();
}

void OrvoPlayerWindow::OnPublishReady() {
  // One consistent copy of what a start command may be rewriting on the UI thread right now.
  uint64_t stream;
  std::string live_name;
  bool live;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    stream = upload_stream_id;
    live_name = live_stream_name;
    live = publish_phase == PublishPhase::kOpening || publish_phase == PublishPhase::kOpen;
    generation = publish_generation;
  }
  if (stream == 0) {
    LOG(ERROR) << "upload stream id invalid:" << stream;
    return;
  }
  if (!live) {
    // The stream has been closed, or never opened: a microphone and upload started for it now
    // would run with nothing left to stop them.
    LOG(WARNING) << "publish ready ignored, the upload stream is not open:" << stream;
    return;
  }

  OrvoSdkWrapper& sdk = g_sdk_wrapper.Get();
  sdk.KTMediaCAPI_StartMicCaputre(stream);
  sdk.KTMediaCAPI_SetInputMute(0);
  sdk.KTMediaCAPI_SetAECEnabled(0);
  sdk.KTMediaCAPI_StartEncodedAudioUpload(stream, kAudioUploadChannels, kAudioUploadSampleRate);

  // The lock is not held across the library's calls, so an end, a refused opening or a newer
  // start may have run on the UI thread since the check above, its stop calls possibly before the
  // starts just made. Each of them closes the stream (or stores a new one) under the lock before
  // it stops anything, and every stored start takes a new generation: the id alone would not tell
  // a newer stream to which the library handed the same id from this one.
  bool same_start;
  bool running_on_current_id;
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    running_on_current_id = upload_stream_id == stream &&
                            (publish_phase == PublishPhase::kOpening ||
                             publish_phase == PublishPhase::kOpen);
    same_start = running_on_current_id && publish_generation == generation;
    // Whoever's report this was, the capture and upload now run on the stream that is current,
    // and its end stops them.
    if (running_on_current_id) {
      publish_mic_started = true;
      publish_upload_started = true;
    }
  }
  if (!same_start) {
    LOG(WARNING) << "publish ready ignored, the upload stream is not open:" << stream;
    if (!running_on_current_id) {
      sdk.KTMediaCAPI_StopMicCaputre(stream);
      sdk.KTMediaCAPI_StopEncodedAudioUpload(stream);
    }
    return;
  }

  const int64_t now_ms = base::Time::Now().ToDeltaSinceWindowsEpoch().InMilliseconds();
  const std::string mix_name = live_name + kMixInfix + std::to_string(now_ms);

  const std::string mix = GenerateMixJson(live_name, mix_name);
  const std::string repub = GenerateRepublishJson(live_name, mix_name);
  const std::string config = GenerateConfigJson();
  const CloudStreamTask tasks[2] = {{kMixTaskType, mix.c_str()},
                                    {kRepublishTaskType, repub.c_str()}};
  LOG(INFO) << "mix:" << logging::Escaped(mix) << ",repub:" << logging::Escaped(repub)
            << ",config:" << logging::Escaped(config);

  const std::string source_name = live_name + kSourceSuffix;
  sdk.KTMediaCAPI_CloudStreamTaskModify(source_name.c_str(), tasks, 2, config.c_str());
}

std::string OrvoPlayerWindow::GenerateMixJson(const std::string& live_name,
                                              const std::string& mix_name) {
  LOG(INFO) << "generate mix json stream name: " << logging::Escaped(live_name);
  int64_t user_id;
  std::string room;
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    user_id = uid;
    room = room_id;
  }
  const std::string document = MixTaskJson(user_id, room, live_name + kSourceSuffix, mix_name);
  LOG(INFO) << "mix json:" << logging::Escaped(document);
  return document;
}

std::string OrvoPlayerWindow::GenerateRepublishJson(const std::string& live_name,
                                                    const std::string& mix_name) {
  LOG(INFO) << "generate republish json stream name:" << logging::Escaped(live_name);
  const std::string document = RepublishTaskJson(live_name, mix_name);
  LOG(INFO) << "generate republish json:" << logging::Escaped(document);
  return document;
}

std::string OrvoPlayerWindow::GenerateConfigJson() {
  const std::string document = TaskConfigJson();
  LOG(INFO) << "generate config json:" << logging::Escaped(document);
  return document;
}

void OrvoPlayerWindow::RunEndLiveStream() {
  {
    // From here a publish-ready report for this stream starts nothing.
    std::lock_guard<std::mutex> lock(publish_mutex);
    if (publish_phase != PublishPhase::kNone) publish_phase = PublishPhase::kClosed;
    publish_mic_started = false;
    publish_upload_started = false;
  }
  OrvoSdkWrapper& sdk = g_sdk_wrapper.Get();
  sdk.KTMediaCAPI_StopMicCaputre(upload_stream_id);
  sdk.KTMediaCAPI_CloseOrvoPublishStream(upload_stream_id);
  sdk.KTMediaCAPI_StopEncodedAudioUpload(upload_stream_id);
  is_publishing = false;
}

bool OrvoPlayerWindow::PublishStreamInUse() {
  std::lock_guard<std::mutex> lock(publish_mutex);
  return publish_phase == PublishPhase::kOpen || publish_mic_started || publish_upload_started;
}

void OrvoPlayerWindow::EndLiveStreamAtTeardown() {
  if (PublishStreamInUse()) {
    LOG(INFO) << "end live stream as the player ends, upload stream id:" << upload_stream_id;
    RunEndLiveStream();
    return;
  }
  std::lock_guard<std::mutex> lock(publish_mutex);
  if (publish_phase != PublishPhase::kNone) publish_phase = PublishPhase::kClosed;
}

void OrvoPlayerWindow::RunSetMicphoneStatus(const std::vector<char>& payload) {
  const SetMicphoneStatusPayload record =
      ipc::DecodeRecord<SetMicphoneStatusPayload>(payload.data(), payload.size());
  if (upload_stream_id == 0) {
    LOG(ERROR) << "set microphone status failed on invalid upload stream id:" << upload_stream_id;
    return;
  }
  OrvoSdkWrapper& sdk = g_sdk_wrapper.Get();
  if (record.status == 0) {
    {
      // Cleared before the stop, like every stop here: a publish-ready report that starts the
      // microphone meanwhile marks it started again.
      std::lock_guard<std::mutex> lock(publish_mutex);
      publish_mic_started = false;
    }
    sdk.KTMediaCAPI_StopMicCaputre(upload_stream_id);
    return;
  }
  // Only the UI thread changes the phase, so the stream is still open once the call returns.
  bool open;
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    open = publish_phase == PublishPhase::kOpen;
  }
  if (!open) {
    // Capture for a stream that was never opened, or has ended, would run for nothing and for
    // good.
    LOG(ERROR) << "set microphone status failed, no open upload stream:" << upload_stream_id;
    return;
  }
  sdk.KTMediaCAPI_StartMicCaputre(upload_stream_id);
  std::lock_guard<std::mutex> lock(publish_mutex);
  publish_mic_started = true;
}

}  // namespace orvo
