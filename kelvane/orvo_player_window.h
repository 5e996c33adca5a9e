// The player window: the hidden child window inside the host's window into which the media library
// renders the game, and the object that drives the game stream (joins the room, opens the downlink
// stream onto itself, closes it and leaves the room). It also carries the state that the host's
// commands and the media library's callbacks share.
//
// Owned by the game instance alone; it outlives its Win32 window and the media library's callbacks.
#ifndef KELVANE_ORVO_PLAYER_WINDOW_H_
#define KELVANE_ORVO_PLAYER_WINDOW_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipc/process_packet.h"
#include "kelvane/orvo_sdk_api.h"
#include "ui/window_impl.h"

namespace orvo {

// What CreatePlayerWindow hands to Start, taken from the launch parameters.
struct StartParams {
  int32_t app_id = 0;
  int64_t session_id = 0;
  int64_t uid = 0;
  std::string ua;
  bool is_debug = false;
  std::string room_id;
  std::string game_id;
  std::string game_type;
  std::string game_level;  // decimal text
};

class OrvoPlayerWindow : public ui::WindowImpl,
                         public std::enable_shared_from_this<OrvoPlayerWindow> {
 public:
  OrvoPlayerWindow();
  // Destroys no window and closes no stream: the game instance has done both before.
  ~OrvoPlayerWindow() override;

  // The window draws nothing itself: every message goes to DefWindowProcW.
  bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                            LRESULT& result) override;
  void OnFinalMessage(HWND hwnd) override;

  // ---- Game stream, UI thread ------------------------------------------------------------------
  // Sets the decode mode onto this window, keeps uid and room id, joins the room, gets the game
  // stream's id and opens the stream. True when the stream is open.
  bool Start(const StartParams& params);
  void JoinRoom(int32_t app_id, int32_t login_mode, int64_t session_id, int64_t uid,
                const std::string& ua, bool is_debug);
  bool StartGame(const std::string& game_id, const std::string& game_type,
                 const std::string& game_level);
  // Closes the game stream and leaves the room when the stream is open.
  void StopGame();
  void UpdateBitrate(uint32_t bitrate);
  void SetVideoRatio(int32_t mode, double ratio);
  // Any thread.
  bool IsPullStream() const { return is_pull_stream.load(); }

  // ---- Media library callbacks ------------------------------------------------------------------
  // Registers the window's callbacks with the media library (this window as the user pointer);
  // called once, before Start. Always true.
  bool RegisterSdkCallbacks();

  // The callbacks, on the media library's threads (several at once). Those that report send their
  // packet to the host at once, on the calling thread; none of them goes through the UI thread.
  // They reach the game instance only while it lives: after its teardown reports are dropped.
  static void WINAPI TsInfoCallback(void* user, int32_t, int32_t, const TsInfoItem* items,
                                    uint32_t count);
  static void WINAPI FpsCallback(void* user, int32_t, int32_t fps);
  static void WINAPI VideoPositionCallback(void* user, int32_t, int32_t top, int32_t left,
                                           int32_t width, int32_t height);
  // Logs, then hands over to OnPublishReady of the window `user` (when not null).
  static void WINAPI PublishReadyCallback(void* user, int32_t, int32_t, int32_t, int32_t, int32_t);
  // Does nothing.
  static void WINAPI CloudStreamTaskResCallback(void* user, int32_t, int32_t, int32_t, int32_t,
                                                int32_t, int32_t);
  // Reports the first audio data of the window `user` only.
  static void WINAPI AudioDataCallback(void* user, int32_t, int64_t value, int32_t, int32_t,
                                       int32_t);
  static void WINAPI VideoRequireAnIFrameCallback(void* user, int32_t, int64_t value);
  // Reports the event, then hands it to OnPlayEventNotice of the window `user` (when not null).
  static void WINAPI PlayEventNoticeCallback(void* user, int32_t, int32_t, int32_t,
                                             KTMEDIA_C_ENUM_PlayEvent event);
  // Registered nowhere: reports the library's key/value strings as command 12.
  static void WINAPI VurazErozSetConfigCallback(void* user, int32_t, int32_t, int32_t,
                                                const char* const* strings, uint32_t count);

  // ---- Live broadcast ---------------------------------------------------------------------------
  // The longest broadcast name a start command may give, in bytes; a longer one is refused. The
  // name travels on into stream names and the cloud's documents, several times over.
  static constexpr size_t kMaxLiveNameBytes = 256;

  // UI thread: gets a publish stream id for `stream_name` (the source name), stores it together
  // with `live_name` (the broadcast's name) and opens the stream for `live_id`. True when the
  // stream opened. When the library refuses the id nothing is stored: the stream before, ended or
  // not, stays as it was. When it refuses the opening, whatever a publish-ready report has started
  // for the stream meanwhile is stopped, and later reports for it start nothing.
  bool StartLiveStream(const std::string& stream_name, int64_t live_id,
                       const std::string& live_name);
  // Media library thread, once the publish stream is ready: microphone capture, audio upload and
  // the cloud's mix and republish tasks; nothing unless the stream is open or being opened.
  void OnPublishReady();
  // The three documents handed to the cloud (media library thread).
  std::string GenerateMixJson(const std::string& live_name, const std::string& mix_name);
  std::string GenerateRepublishJson(const std::string& live_name, const std::string& mix_name);
  std::string GenerateConfigJson();
  // UI thread, as the player ends: a broadcast still open, or with microphone capture or audio
  // upload still running, is ended with the end command's calls, and nothing of it starts again.
  void EndLiveStreamAtTeardown();

  // ---- Host commands, I/O thread ----------------------------------------------------------------
  // Receives every accepted packet from the host (commands 1 to 14, non-empty payload) and picks
  // its handler. Handlers only copy what their task needs and post it to the UI thread, where the
  // payload is decoded and acted upon, in arrival order.
  // Its two log lines name this header as their source.
  void OnPipeMessage(const ipc::ProcessPacket& packet) {
    LOG(INFO) << "OnPipeMessage"
              << "command:" << packet.command
              << ",packet length:" << static_cast<size_t>(packet.payload.size());
    switch (static_cast<ipc::Command>(packet.command)) {
      case ipc::Command::UpdateResolution:
        OnUpdateResolution(packet.payload);
        break;
      case ipc::Command::StartLiveStream:
        OnStartLiveStream(packet.payload);
        break;
      case ipc::Command::EndLiveStream:
        OnEndLiveStream(packet.payload);
        break;
      case ipc::Command::SetMicphoneStatus:
        OnSetMicphoneStatus(packet.payload);
        break;
      case ipc::Command::BitrateChanged:
        OnBitrateChanged(packet.payload);
        break;
      default:
        LOG(INFO) << "un-handled protocol:" << packet.command;
        break;
    }
  }

 private:
  void OnUpdateResolution(const std::vector<char>& payload);
  void OnBitrateChanged(const std::vector<char>& payload);
  void OnStartLiveStream(const std::vector<char>& payload);
  void OnEndLiveStream(const std::vector<char>& payload);
  void OnSetMicphoneStatus(const std::vector<char>& payload);
  // On the callback thread that reported the event: posts the task that shows the window on
  // event 0, while the game instance lives.
  void OnPlayEventNotice(KTMEDIA_C_ENUM_PlayEvent event);

  // The tasks of the live broadcast's commands, UI thread. A start first ends, with the end's own
  // calls, a stream that is open or has microphone capture or audio upload running.
  void RunStartLiveStream(const std::vector<char>& payload);
  void RunEndLiveStream();
  void RunSetMicphoneStatus(const std::vector<char>& payload);
  // The publish stream is open, or something the player started on it still runs (UI thread).
  bool PublishStreamInUse();

 public:
  // ---- State ------------------------------------------------------------------------------------
  // upload_stream_id, uid, room_id, live_stream_name and the publish_* members are written on the
  // UI thread (the two started flags also by OnPublishReady) and read by OnPublishReady on a media
  // library thread, which may run while a start command stores a new name and id: every write and
  // every read from another thread happens under publish_mutex. The lock is never held across a
  // call into the media library.
  uint64_t stream_id = 0;         // the game (downlink) stream; UI thread
  uint64_t upload_stream_id = 0;  // the publish stream; 0 means none
  int64_t uid = 0;                // written once by Start, before any publish stream exists
  std::string room_id;            // likewise
  std::string live_stream_name;
  std::atomic<bool> is_pull_stream{false};  // the game stream is open; read from any thread
  bool is_publishing = false;
  // Where the publish stream that upload_stream_id names stands. Microphone capture and audio
  // upload run only for a stream that is being opened or is open.
  enum class PublishPhase {
    kNone,     // no stream stored
    kOpening,  // the opening is being asked for
    kOpen,     // opened and not ended
    kClosed,   // ended by the host, replaced by a later start, refused, or the player is ending
  };
  PublishPhase publish_phase = PublishPhase::kNone;
  // What the player has started on upload_stream_id and not stopped since.
  bool publish_mic_started = false;
  bool publish_upload_started = false;
  // Counts the starts that stored a stream: a publish-ready report goes on only while the start
  // it began under is still the newest, even when the library reused the stream id.
  uint64_t publish_generation = 0;
  // Set by the first audio-data report; tested and set in one step, since the library may report
  // from several threads at once.
  std::atomic<bool> audio_data_reported{false};
  std::mutex publish_mutex;
};

}  // namespace orvo

#endif  // KELVANE_ORVO_PLAYER_WINDOW_H_
