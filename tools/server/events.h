// The --events file: one JSON object per line, one line per datagram or TCP
// connection received, so that tests can assert on what reached the server.
// Workers only hand a copy of what they received to a bounded queue; one
// writer thread formats and writes it, so a slow disk costs events (counted
// as dropped), never answers.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding.h"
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
std::string utc_text(const timeval& when);

// Lines less urgent than level are not written (--log-level); info at first.
void set_log_level(Level level);
// True when standard error is the journal's stream (JOURNAL_STREAM names it).
bool stderr_is_journal();

// One line on standard error, flushed at once: "TIME stunc-server: text",
// or "<PRIORITY>text" to the journal, which keeps the time itself.
void log_line(Level level, const std::string& text);
inline void log_line(const std::string& text) { log_line(Level::Info, text); }
// The same before the server runs, without the time: "stunc-server: text".
void log_start(Level level, const std::string& text);

// One datagram as a worker saw it and what it did with it; the writer
// thread parses and formats it again.
struct UdpEvent {
  timeval time{};
  std::vector<std::uint8_t> bytes;
  Endpoint local;
  Endpoint remote;
  Action action = Action::DropMalformed;
  std::string detail;
  bool response_address_refused = false;
  bool replied = false;
  Endpoint reply_from;
  Endpoint reply_to;
  unsigned delay_ms = 0;
};

// The event's JSON object, as the file has it.
JsonObject udp_event_json(const UdpEvent& event);

class EventLog {
 public:
  // Events waiting for the writer at most; beyond, they are dropped.
  static constexpr std::size_t kQueueLimit = 16384;

  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens path for appending and starts the writer. max_size: past it the
  // file becomes path.1 (the older .1 goes) and a new one starts; 0 for
  // no limit. False with error set when it cannot be opened.
  bool open(const std::string& path, std::uint64_t max_size, std::string* error);
  bool enabled() const { return enabled_; }
  // Queue one line; never waits for the disk.
  void write(const JsonObject& object);
  void write(UdpEvent event);
  // The writer opens the file again by its name (after logrotate moved it).
  void reopen();
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string line;  // formatted already, when udp is unset
    std::optional<UdpEvent> udp;
  };
  void push(Entry entry);
  void run();
  // truncate: start the file empty instead of appending.
  bool open_file(std::string* error, bool truncate);
  void put(const std::string& line);

  std::string path_;
  std::uint64_t max_size_ = 0;
  bool enabled_ = false;
  std::FILE* file_ = nullptr;  // the writer's alone once it runs
  std::uint64_t size_ = 0;
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;  // guarded by mutex_
  bool writer_idle_ = false;  // guarded; only then does a push wake it
  bool stopping_ = false;     // guarded
  bool reopen_ = false;       // guarded
  std::thread writer_;
};

}  // namespace stunc_server
