// The JSON documents of a live broadcast that the media library's cloud receives: the mix task,
// the republish task and the task configuration.
//
// Every document is compact (no blanks, no line breaks), the members of each object in ascending
// byte order of their keys, integers in decimal. Texts are escaped the way the cloud's side has
// always received them: \" \\ \b \f \n \r \t, every other byte below 0x20 as \u00XX with upper-case
// hex digits, '<' as \u003C; other characters, non-ASCII included, pass through as UTF-8, and
// bytes that are not valid UTF-8 become U+FFFD (so a document is always valid UTF-8 and building
// one never fails).
//
// Kept apart from the window so that only this file pays for the JSON library.
#ifndef KELVANE_LIVE_STREAM_JSON_H_
#define KELVANE_LIVE_STREAM_JSON_H_

#include <cstdint>
#include <string>

namespace orvo {

// The mix task: the game's stream (`room_id`) and the microphone's publish stream
// (`source_name`) mixed into `mix_name`. "uid" carries the low 32 bits of `uid`, signed.
std::string MixTaskJson(int64_t uid, const std::string& room_id, const std::string& source_name,
                        const std::string& mix_name);

// The republish task: `mix_name` republished under `live_name`.
std::string RepublishTaskJson(const std::string& live_name, const std::string& mix_name);

// The configuration handed beside the two tasks.
std::string TaskConfigJson();

}  // namespace orvo

#endif  // KELVANE_LIVE_STREAM_JSON_H_
