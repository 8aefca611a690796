// The --events file: one JSON object per line, one line per datagram or TCP
// connection received, so that tests can assert on what reached the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "dialect.h"
#include "standard.h"

namespace stunc_server {

// Builds one JSON object, field by field.
class JsonObject {
 public:
  JsonObject& field(const char* name, const std::string& text);
  JsonObject& field(const char* name, const char* text);
  JsonObject& field(const char* name, std::uint64_t number);
  JsonObject& field(const char* name, bool value);
  JsonObject& null_field(const char* name);
  JsonObject& raw_field(const char* name, const std::string& json);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void name(const char* text);
  std::string body_;
};

std::string json_string(const std::string& text);

// The message fields of an event: order, type, transaction ID, attributes
// (each with type, name, length and decoded value). All null when no
// message could be parsed.
void add_message_fields(JsonObject& object, const std::optional<Message>& message);

// The same for a message in a standard framing; "protocol" says which.
void add_message_fields(JsonObject& object, const std::optional<standard::Message>& message,
                        standard::Framing framing);

// Current wall-clock time, ISO 8601 in UTC with milliseconds.
std::string utc_now();

// One line on standard error, "TIME stunc-server: text", flushed at once.
void log_line(const std::string& text);

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens file for appending. False when it cannot be opened.
  bool open(const std::string& path);
  bool enabled() const { return file_ != nullptr; }
  // Writes one line and flushes it.
  void write(const JsonObject& object);

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;  // every worker writes here; one line at a time
};

}  // namespace stunc_server
