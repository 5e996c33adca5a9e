// The payloads of the packets between the player window and the host: the commands the host sends
// (decoded on the UI thread) and the media library's events the player reports. Each JCE payload
// is a record of bare top-level fields, read in ascending tag order, every field optional; encode
// and decode them with ipc::EncodeRecord / ipc::DecodeRecord. The ts-info payload is plain text.
#ifndef KELVANE_PLAYER_PAYLOADS_H_
#define KELVANE_PLAYER_PAYLOADS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/orvo_sdk_api.h"

namespace qov {
class JceFieldReader;
class JceFieldWriter;
}  // namespace qov

namespace orvo {

// ---- From the host ------------------------------------------------------------------------------

// Command 4: tag 0 the video ratio mode, tag 1 the ratio (a double, or a float widened).
// Decoding only.
struct UpdateResolutionPayload {
  int32_t mode = 0;
  double ratio = 0.0;

  void readFields(qov::JceFieldReader& reader);
};

// Command 10: the bitrate at tag 1; a field at tag 0 is skipped unread.
struct BitrateChangedPayload {
  int32_t bitrate = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 6: tag 0 the broadcast's (live) name, tag 1 its id.
struct StartLiveStreamPayload {
  std::string name;
  int64_t live_id = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 8: tag 0, non-zero switches microphone capture on, zero switches it off.
struct SetMicphoneStatusPayload {
  int32_t status = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// ---- To the host --------------------------------------------------------------------------------

// Command 3.
struct FpsPayload {
  int32_t fps = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 5.
struct VideoPositionPayload {
  int32_t top = 0;
  int32_t left = 0;
  int32_t width = 0;
  int32_t height = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 9.
struct AudioDataPayload {
  int64_t value = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 11.
struct VideoRequireAnIFramePayload {
  int64_t value = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// One element of KeyValueListPayload: a nested record with its struct head and end.
struct KeyValuePair {
  std::string key;    // tag 0
  std::string value;  // tag 1

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 12: a JCE list of KeyValuePair at tag 0. Encoding only.
struct KeyValueListPayload {
  std::vector<KeyValuePair> pairs;

  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 13.
struct PlayEventNoticePayload {
  KTMEDIA_C_ENUM_PlayEvent event = 0;

  void readFields(qov::JceFieldReader& reader);
  void writeFields(qov::JceFieldWriter& writer) const;
};

// Command 2, plain text: "key:value" per item in unsigned decimal, joined by "#"; no terminating
// zero. `items` is read only when `count` is above 0; a count of 0 gives an empty payload.
std::vector<char> TsInfoPayload(const TsInfoItem* items, uint32_t count);

// Command 12's pairs from the media library's string array: count / 2 pairs (an odd last string
// is ignored), key at index 2i and value at 2i+1, each copied up to its terminating zero.
KeyValueListPayload KeyValueListFromStrings(const char* const* strings, uint32_t count);

}  // namespace orvo

#endif  // KELVANE_PLAYER_PAYLOADS_H_
