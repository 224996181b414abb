// Machine-readable output of the tesk commands. A command's `--json` prints one document on
// standard output and nothing else there; messages still go to standard error.
//
// Rules every document keeps, so that scripts can rely on them:
// - its first key, "format", names the shape and its version ("tesk-toc/1"); a script refuses
//   a format it does not know;
// - a shape only grows: a documented key keeps its name, type and meaning; a change that
//   cannot keep them is a new version;
// - numbers are JSON numbers (the text output's hex values are the same numbers), a value
//   that is not there is null, never a missing key;
// - text from the device (image names, log lines) is given as read; bytes that are not UTF-8
//   come out as U+FFFD.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tesk {

// Keys come out in the order they are set: a document reads in the order of the text output.
using Json = nlohmann::ordered_json;

// A new document of shape `format`.
inline Json JsonDocument(const std::string& format) {
  Json doc = Json::object();
  doc["format"] = format;
  return doc;
}

// Text from a device need not be UTF-8; the library would throw on it.
inline std::string JsonText(const Json& doc) {
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

inline void PrintJson(const Json& doc) {
  const std::string text = JsonText(doc);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline Json JsonBytes(const uint8_t* data, size_t size) {
  Json a = Json::array();
  for (size_t i = 0; i < size; ++i) a.push_back(data[i]);
  return a;
}

// `--json` with the same wording on every command; `shape` says where the shape is written.
inline CLI::Option* AddJsonFlag(CLI::App* cmd, bool* json, const std::string& shape) {
  return cmd->add_flag("--json", *json,
                       "print one JSON document on standard output instead of the text (" + shape + ")");
}

}  // namespace tesk
