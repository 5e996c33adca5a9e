#include "kelvane/live_stream_json.h"

#include <cctype>

#include "nlohmann/json.hpp"

namespace orvo {

namespace {

// nlohmann::json keeps object members in a std::map: ascending byte order of the keys.
using Json = nlohmann::json;

// nlohmann's compact form differs from the documents' form only in three points: it writes the
// \u escapes of control bytes with lower-case hex digits, it leaves '<' as it is, and by default
// it throws on bytes that are not UTF-8. The last is handled by its replacing mode; this pass
// mends the other two. A raw '<' can only stand inside a string, since no JSON syntax uses it.
std::string Serialize(const Json& document) {
  const std::string dumped = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '\\' && i + 1 < dumped.size()) {
      out += c;
      const char escaped = dumped[++i];
      out += escaped;
      if (escaped == 'u') {
        for (int digit = 0; digit < 4 && i + 1 < dumped.size(); ++digit) {
          out += static_cast<char>(std::toupper(static_cast<unsigned char>(dumped[++i])));
        }
      }
    } else if (c == '<') {
      out += "\\u003C";
    } else {
      out += c;
    }
  }
  return out;
}

// Node types, mix types and the other constants belong to the cloud's task format.
constexpr int kMixNodeType = 108;
constexpr int kRepublishNodeType = 107;
constexpr int kMixTimeout = 180;
constexpr int kBusinessType = 65;
constexpr int kVolume = 100;

}  // namespace

std::string MixTaskJson(int64_t uid, const std::string& room_id, const std::string& source_name,
                        const std::string& mix_name) {
  Json game = Json::object();
  game["content"] = room_id;
  game["mix_type"] = 0;
  game["type"] = "av_stream";
  game["volume"] = kVolume;

  Json microphone = Json::object();
  microphone["content"] = source_name;
  microphone["cover_mode"] = 0;
  microphone["mix_type"] = 1;
  microphone["type"] = "av_stream";
  microphone["volume"] = kVolume;
  microphone["z_order"] = 0;

  Json out_stream = Json::object();
  out_stream["stream_name"] = mix_name;

  Json document = Json::object();
  document["input_stream_list"] = Json::array({game, microphone});
  document["node_type"] = kMixNodeType;
  document["out_stream"] = out_stream;
  document["timeout_internal"] = kMixTimeout;
  document["uid"] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(uid)));
  return Serialize(document);
}

std::string RepublishTaskJson(const std::string& live_name, const std::string& mix_name) {
  Json input = Json::object();
  input["stream_name"] = mix_name;
  Json output = Json::object();
  output["stream_name"] = live_name;

  Json document = Json::object();
  document["input_stream_list"] = Json::array({input});
  document["node_type"] = kRepublishNodeType;
  document["output_stream"] = output;
  return Serialize(document);
}

std::string TaskConfigJson() {
  Json document = Json::object();
  document["business_type"] = kBusinessType;
  return Serialize(document);
}

}  // namespace orvo
