/*
 * Turns parsed messages into JSON and writes the server's logs. JsonObject collects its fields as
 * text, with name placing the commas. The two add_message_fields overloads, one per framing, share
 * message_fields and differ in the function that describes a single attribute. EventLog then
 * appends each finished object to a file as one line, while log_line sends timestamped plain text
 * to stderr.
 */
#include "events.h"

#include <sys/time.h>

#include <ctime>

namespace stunc_server {

std::string json_string(const std::string& text) {
  std::string out = "\"";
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

std::string utc_now() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm parts{};
  const std::time_t seconds = now.tv_sec;
  // gmtime_r fills the caller's own struct, where gmtime would share a static one between threads.
  gmtime_r(&seconds, &parts);
  char text[128];
  // Microseconds are cut to milliseconds, not rounded: 123987 prints as .123. The month counts
  // from 0 and the year from 1900, hence the additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long>(now.tv_usec / 1000));
  return text;
}

void log_line(const std::string& text) {
  // The line is put together first and written by a single call, so that lines from several
  // threads do not mix.
  const std::string line = utc_now() + " stunc-server: " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

EventLog::~EventLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool EventLog::open(const std::string& path) {
  // Append mode keeps the events of earlier runs.
  file_ = std::fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void EventLog::write(const JsonObject& object) {
  // With no file open, events are silently dropped, so callers need not check whether logging is
  // on.
  if (file_ == nullptr) return;
  const std::string line = object.str();
  // The lock spans both writes, so the line break stays with its object when several threads log.
  // The text is built before it to keep the locked part short.
  const std::lock_guard<std::mutex> hold(mutex_);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  // Flushing per event lets a reader following the file see each one at once, and leaves none in
  // the buffer if the process dies later.
  std::fflush(file_);
}

}  // namespace stunc_server
