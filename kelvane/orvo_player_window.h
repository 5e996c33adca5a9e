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
#include <string>

#include "base/logging.h"
#include "ipc/process_packet.h"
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
  // Registers the window's callbacks with the media library; called once, before Start.
  // Always true.
  bool RegisterSdkCallbacks();

  // ---- Host commands, I/O thread ----------------------------------------------------------------
  // Receives every accepted packet from the host (commands 1 to 14, non-empty payload). Handlers
  // only copy what their task needs and post it to the UI thread.
  void OnPipeMessage(const ipc::ProcessPacket& packet) {
    LOG(INFO) << "OnPipeMessage"
              << "command:" << packet.command
              << ",packet length:" << static_cast<size_t>(packet.payload.size());
    switch (packet.command) {
      default:
        LOG(INFO) << "un-handled protocol:" << packet.command;
        break;
    }
  }

  // ---- State ------------------------------------------------------------------------------------
  uint64_t stream_id = 0;         // the game (downlink) stream; UI thread
  uint64_t upload_stream_id = 0;  // the publish stream; 0 means none
  int64_t uid = 0;                // written once by Start, before any publish stream exists
  std::string room_id;            // likewise
  std::string live_stream_name;
  std::atomic<bool> is_pull_stream{false};  // the game stream is open; read from any thread
  bool is_publishing = false;
  // Set by the first audio-data report; tested and set in one step, since the library may report
  // from several threads at once.
  std::atomic<bool> audio_data_reported{false};
};

}  // namespace orvo

#endif  // KELVANE_ORVO_PLAYER_WINDOW_H_
