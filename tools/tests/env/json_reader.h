// json_reader.h: how a reader of distctl's JSON gets the stored bytes of a text field
// back, by the rule the tool promises: "<key>_hex" when it is there, else the string.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace distctl_test {

inline std::string StoredBytes(const nlohmann::json& object, const std::string& key) {
  if (!object.contains(key + "_hex")) return object.at(key).get<std::string>();
  const std::string hex = object.at(key + "_hex").get<std::string>();
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace distctl_test
