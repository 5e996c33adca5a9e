/*
 * Moves the player's command and event payloads between their struct fields and JCE tags, and
 * builds the two payloads that start from the media library's raw arrays. Each readFields call
 * asks for its fields as not required, so a field that is absent or refused leaves the member at
 * its default. Every writeFields emits the same tags its readFields reads, so a payload written
 * here reads back unchanged.
 */
#include "kelvane/player_payloads.h"

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"

namespace orvo {

void UpdateResolutionPayload::readFields(qov::JceFieldReader& reader) {
  reader.readInt32(mode, 0, false);
  reader.readDouble(ratio, 1, false);
}

void BitrateChangedPayload::readFields(qov::JceFieldReader& reader) {
  // Only tag 1 is read, so a host that puts the bitrate at tag 0 yields a bitrate of 0.
  reader.readInt32(bitrate, 1, false);
}

void BitrateChangedPayload::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt32(bitrate, 1);
}

void StartLiveStreamPayload::readFields(qov::JceFieldReader& reader) {
  reader.readString(name, 0, false);
  reader.readInt64(live_id, 1, false);
}

void StartLiveStreamPayload::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeString(name, 0);
  writer.writeInt64(live_id, 1);
}

void SetMicphoneStatusPayload::readFields(qov::JceFieldReader& reader) {
  reader.readInt32(status, 0, false);
}

void SetMicphoneStatusPayload::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt32(status, 0);
}

void FpsPayload::readFields(qov::JceFieldReader& reader) { reader.readInt32(fps, 0, false); }

void FpsPayload::writeFields(qov::JceFieldWriter& writer) const { writer.writeInt32(fps, 0); }

void VideoPositionPayload::readFields(qov::JceFieldReader& reader) {
  reader.readInt32(top, 0, false);
  reader.readInt32(left, 1, false);
  reader.readInt32(width, 2, false);
  reader.readInt32(height, 3, false);
}

void VideoPositionPayload::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt32(top, 0);
  writer.writeInt32(left, 1);
  writer.writeInt32(width, 2);
  writer.writeInt32(height, 3);
}

void AudioDataPayload::readFields(qov::JceFieldReader& reader) {
  reader.readInt64(value, 0, false);
}

void AudioDataPayload::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt64(value, 0);
}

void VideoRequireAnIFramePayload::readFields(qov::JceFieldReader& reader) {
  reader.readInt64(value, 0, false);
}

void VideoRequireAnIFramePayload::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt64(value, 0);
}

void KeyValuePair::readFields(qov::JceFieldReader& reader) {
  reader.readString(key, 0, false);
  reader.readString(value, 1, false);
}

void KeyValuePair::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeString(key, 0);
  writer.writeString(value, 1);
}

void KeyValueListPayload::writeFields(qov::JceFieldWriter& writer) const {
  // Each pair is written with its own struct head and end, so the list is read back as nested
  // records.
  writer.writeList(pairs, 0);
}

void PlayEventNoticePayload::readFields(qov::JceFieldReader& reader) {
  reader.readInt32(event, 0, false);
}

void PlayEventNoticePayload::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt32(event, 0);
}

std::vector<char> TsInfoPayload(const TsInfoItem* items, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    // The separator goes only between items: one item {7, 0} gives "7:0", and {1, 30}, {2,
    // 4294967295} gives "1:30#2:4294967295".
    if (i > 0) text += '#';
    text += std::to_string(items[i].key);
    text += ':';
    text += std::to_string(items[i].value);
  }
  return std::vector<char>(text.begin(), text.end());
}

KeyValueListPayload KeyValueListFromStrings(const char* const* strings, uint32_t count) {
  KeyValueListPayload payload;
  // Integer halving drops an odd last string: a count of 5 gives 2 pairs from indices 0 to 3, and
  // strings[4] is never read.
  const uint32_t pairs = count / 2;
  // Reserving the pair count up front means the loop's push_back calls never reallocate.
  payload.pairs.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    payload.pairs.push_back(KeyValuePair{strings[2 * i], strings[2 * i + 1]});
  }
  return payload;
}

}  // namespace orvo
