#include "events.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace stunc_server {

std::string json_string(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void JsonObject::name(const char* text) {
  // An empty body means this is the first field. Each later one brings its own leading comma, so
  // calls can be chained in any number.
  if (!body_.empty()) body_.push_back(',');
  body_ += json_string(text);
  body_.push_back(':');
}

JsonObject& JsonObject::field(const char* n, const std::string& text) {
  name(n);
  body_ += json_string(text);
  return *this;
}

// Without this overload a string literal would pick the bool one, because a pointer converts to
// bool before it converts to std::string, and the field would read true.
JsonObject& JsonObject::field(const char* n, const char* text) {
  return field(n, std::string(text));
}

JsonObject& JsonObject::field(const char* n, std::uint64_t number) {
  name(n);
  body_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::field(const char* n, bool value) {
  name(n);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::null_field(const char* n) {
  name(n);
  body_ += "null";
  return *this;
}

// The text goes in without quoting or escaping, so it must already be valid JSON, such as a nested
// object or a list.
JsonObject& JsonObject::raw_field(const char* n, const std::string& json) {
  name(n);
  body_ += json;
  return *this;
}

namespace {

std::string attribute_json(const Attribute& attribute, Order order) {
  JsonObject object;
  // The explicit width selects the number overload; a bare 16-bit value would be ambiguous between
  // it and the bool one.
  object.field("type", std::uint64_t{attribute.type});
  object.field("name", attribute_name(attribute.type));
  object.field("length", std::uint64_t{attribute.length});
  // A value that decodes returns from inside its case. One too short for its layout, or of a type
  // not listed, leaves the switch and is written as hex, so malformed input still shows up in the
  // output.
  switch (attribute.type) {
    case attr::kMappedAddress:
    case attr::kResponseAddress:
    case attr::kSourceAddress:
    case attr::kChangedAddress:
      if (const auto endpoint = address_value(attribute, order)) {
        object.field("value", to_string(*endpoint));
        return object.str();
      }
      break;
    case attr::kChangeRequest:
    case attr::kUsername:
      if (const auto number = u32_value(attribute, order)) {
        object.field("value", std::uint64_t{*number});
        return object.str();
      }
      break;
    case attr::kErrorCode:
      if (const auto error = error_value(attribute, order)) {
        JsonObject value;
        value.field("code", std::uint64_t{error->code})
            .field("sub_code", std::uint64_t{error->sub_code})
            .field("extra", std::uint64_t{error->extra});
        object.raw_field("value", value.str());
        return object.str();
      }
      break;
    default:
      break;
  }
  object.field("value", to_hex(attribute.value, attribute.length));
  return object.str();
}

std::string standard_attribute_json(const standard::Attribute& attribute,
                                    const TransactionId& transaction_id) {
  namespace sa = standard::attr;
  JsonObject object;
  object.field("type", std::uint64_t{attribute.type});
  object.field("name", standard::attribute_name(attribute.type));
  object.field("length", std::uint64_t{attribute.length});
  // At most one of these two gets set. If neither is, because the type has no decoder here or its
  // value did not decode, the value is written as hex.
  std::optional<Endpoint> endpoint;
  std::optional<std::uint32_t> number;
  switch (attribute.type) {
    case sa::kMappedAddress:
    case sa::kResponseAddress:
    case sa::kSourceAddress:
    case sa::kChangedAddress:
    case sa::kReflectedFrom:
    case sa::kResponseOrigin:
    case sa::kOtherAddress:
      endpoint = standard::address_value(attribute);
      break;
    case sa::kXorMappedAddress:
      endpoint = standard::address_value(attribute, &transaction_id);
      break;
    case sa::kChangeRequest:
      number = standard::u32_value(attribute);
      break;
    case sa::kResponsePort:
      if (const auto port = standard::port_value(attribute)) number = *port;
      break;
    default:
      break;
  }
  if (endpoint) {
    object.field("value", to_string(*endpoint));
  } else if (number) {
    object.field("value", std::uint64_t{*number});
  } else {
    object.field("value", to_hex(attribute.value, attribute.length));
  }
  return object.str();
}

// The fields both framings share; json(attribute) describes one attribute.
template <typename M, typename F>
void message_fields(JsonObject& object, const std::optional<M>& message, const char* order,
                    F json) {
  // An unparsed message still yields order, type, transaction_id and attributes, as nulls and an
  // empty list, so readers can rely on those names. The length field is left out.
  if (!message) {
    object.null_field("order").null_field("type").null_field("transaction_id");
    object.raw_field("attributes", "[]");
    return;
  }
  object.field("order", order);
  object.field("type", std::uint64_t{message->type});
  object.field("length", std::uint64_t{message->length});
  object.field("transaction_id",
               to_hex(message->transaction_id.data(), message->transaction_id.size()));
  std::string list = "[";
  for (std::size_t i = 0; i < message->attributes.size(); ++i) {
    if (i != 0) list.push_back(',');
    list += json(message->attributes[i]);
  }
  list.push_back(']');
  object.raw_field("attributes", list);
}

}  // namespace

void add_message_fields(JsonObject& object, const std::optional<standard::Message>& message,
                        standard::Framing framing) {
  object.field("protocol", standard::framing_name(framing));
  // The lambda reads message without a check because message_fields calls it only for the
  // attributes of a message that is present.
  message_fields(object, message, "network", [&](const standard::Attribute& attribute) {
    return standard_attribute_json(attribute, message->transaction_id);
  });
}

void add_message_fields(JsonObject& object, const std::optional<Message>& message) {
  // Arguments are evaluated before message_fields tests for a missing message, so the order must
  // be guarded here. The empty string is not written in that case.
  message_fields(object, message, message ? order_name(message->order) : "",
                 [&](const Attribute& attribute) { return attribute_json(attribute, message->order); });
}

std::string utc_text(const timeval& when) {
  // Events come many to a millisecond: the last text is reused.
  thread_local long last_second = -1;
  thread_local long last_milli = -1;
  thread_local std::string last;
  const long milli = static_cast<long>(when.tv_usec / 1000);
  if (when.tv_sec == last_second && milli == last_milli) return last;
  std::tm parts{};
  const std::time_t seconds = when.tv_sec;
  gmtime_r(&seconds, &parts);
  char text[128];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                milli);
  last_second = when.tv_sec;
  last_milli = milli;
  last = text;
  return last;
}

std::string utc_now() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return utc_text(now);
}

namespace {

std::atomic<int> g_log_level{static_cast<int>(Level::Info)};

bool journal_check() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat info {};
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
         fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

void write_log(Level level, const std::string& prefix, const std::string& text) {
  if (static_cast<int>(level) > g_log_level.load(std::memory_order_relaxed)) return;
  const std::string line =
      stderr_is_journal()
          ? "<" + std::to_string(static_cast<int>(level)) + ">" + text + "\n"
          : prefix + "stunc-server: " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void set_log_level(Level level) {
  g_log_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool stderr_is_journal() {
  static const bool journal = journal_check();
  return journal;
}

void log_line(Level level, const std::string& text) { write_log(level, utc_now() + " ", text); }

void log_start(Level level, const std::string& text) { write_log(level, "", text); }

JsonObject udp_event_json(const UdpEvent& event) {
  const std::uint8_t* data = event.bytes.data();
  const std::size_t size = event.bytes.size();
  const standard::Framing framing = standard::framing_of(data, size);
  JsonObject object;
  object.field("time", utc_text(event.time)).field("transport", "udp");
  object.field("local", to_string(event.local)).field("remote", to_string(event.remote));
  object.field("size", std::uint64_t{size});
  if (framing == standard::Framing::Dialect) {
    add_message_fields(object, parse(data, size));
    object.field("protocol", "dialect");
  } else {
    add_message_fields(object, standard::parse(data, size), framing);
  }
  object.field("action", action_name(event.action));
  if (!event.detail.empty()) object.field("detail", event.detail);
  object.field("response_address_refused", event.response_address_refused);
  if (event.replied) {
    object.field("reply_from", to_string(event.reply_from));
    object.field("reply_to", to_string(event.reply_to));
    object.field("delay_ms", std::uint64_t{event.delay_ms});
  }
  return object;
}

EventLog::~EventLog() {
  if (writer_.joinable()) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }
  if (file_ != nullptr) std::fclose(file_);
}

bool EventLog::open_file(std::string* error, bool truncate) {
  std::FILE* file = std::fopen(path_.c_str(), truncate ? "w" : "a");
  if (file == nullptr) {
    *error = "cannot open events file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  const long end = std::ftell(file_);
  size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  return true;
}

bool EventLog::open(const std::string& path, std::uint64_t max_size, std::string* error) {
  path_ = path;
  max_size_ = max_size;
  if (!open_file(error, false)) return false;
  enabled_ = true;
  writer_ = std::thread([this] { run(); });
  return true;
}

void EventLog::reopen() {
  if (!enabled_) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void EventLog::push(Entry entry) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (queue_.size() >= kQueueLimit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(entry));
    wake = writer_idle_;
    writer_idle_ = false;
  }
  if (wake) wake_.notify_one();
}

void EventLog::write(const JsonObject& object) {
  if (enabled_) push(Entry{object.str(), std::nullopt});
}

void EventLog::write(UdpEvent event) {
  if (enabled_) push(Entry{std::string(), std::move(event)});
}

void EventLog::put(const std::string& line) {
  if (max_size_ > 0 && size_ > 0 && size_ + line.size() + 1 > max_size_) {
    // One older file is kept; where it cannot be renamed, the file starts
    // again empty, so that the cap holds all the same.
    std::fclose(file_);
    file_ = nullptr;
    const std::string older = path_ + ".1";
    const bool renamed = std::rename(path_.c_str(), older.c_str()) == 0;
    if (!renamed) {
      log_line(Level::Error, "--events " + path_ + ": cannot rename to " + older + ": " +
                                 std::strerror(errno) + "; the file starts again empty");
    }
    std::string error;
    if (!open_file(&error, !renamed)) {
      log_line(Level::Error, error + "; events are dropped until SIGHUP");
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  size_ += line.size() + 1;
}

void EventLog::run() {
  std::vector<Entry> batch;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Under load the workers never wake the writer: it looks again after a
    // short sleep. Only a writer that found nothing twice asks to be woken.
    if (queue_.empty() && !stopping_) {
      wake_.wait_for(hold, std::chrono::milliseconds(10));
      if (queue_.empty() && !stopping_) {
        writer_idle_ = true;
        wake_.wait(hold, [this] { return !queue_.empty() || stopping_ || reopen_; });
        writer_idle_ = false;
      }
    }
    batch.swap(queue_);
    const bool stop = stopping_;
    const bool reopen = reopen_;
    reopen_ = false;
    hold.unlock();
    if (reopen) {
      std::string error;
      if (!open_file(&error, false)) log_line(Level::Error, error + "; the file in use stays");
    }
    for (const Entry& entry : batch) {
      if (file_ == nullptr) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      put(entry.udp ? udp_event_json(*entry.udp).str() : entry.line);
    }
    if (file_ != nullptr) std::fflush(file_);
    batch.clear();
    hold.lock();
    if (stop && queue_.empty()) return;
  }
}

}  // namespace stunc_server
