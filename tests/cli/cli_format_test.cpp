// The command line and the JSON report, without sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli_options.h"
#include "cli_report.h"

using namespace stunc_cli;

namespace {

// Just enough JSON to read the report back: objects, arrays, strings with
// escapes, numbers, true/false/null. Document() is false for anything else.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
};

// A recursive-descent reader whose only state is the cursor pos_. Document reads one value, and
// Value calls itself for nested ones. After a failure pos_ stays where reading stopped, so a
// reader serves for one document.
class JsonReader {
public:
    explicit JsonReader(const std::string &s) : s_(s) {}
    bool Document(Json *out)
    {
        bool good = Value(out, 0);
        Space();
        // Anything but white space after the value leaves pos_ short of the end, so two values in
        // a row are refused.
        return good && pos_ == s_.size();
    }

private:
    void Space()
    {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            ++pos_;
        }
    }
    // Skips white space before looking, and that skip stays even when the answer is false. A
    // caller can thus try '}' and go on to read a key from the same place.
    bool Eat(char c)
    {
        Space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool Word(const char *w)
    {
        std::string word(w);
        // At the end of the text compare sees fewer characters than the word has, so a cut-off
        // "nul" does not match and nothing is read past the end.
        if (s_.compare(pos_, word.size(), word) != 0) {
            return false;
        }
        pos_ += word.size();
        return true;
    }
    // Appends to *out without clearing it, so the caller passes an empty string. Succeeds only at
    // the closing quote; running out of text first is a failure.
    bool Str(std::string *out)
    {
        if (!Eat('"')) {
            return false;
        }
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') {
                return true;
            }
            // A raw control character is not allowed in a JSON string, so a report that left a tab
            // or newline unescaped fails here. The cast keeps bytes from 0x80 up from comparing as
            // negative numbers.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (pos_ >= s_.size()) {
                return false;
            }
            char e = s_[pos_++];
            // The two strings run in parallel: the place of the escape letter in one picks the
            // character in the other. For \n, 'n' is at index 5 and meant[5] is the newline. Both
            // must be changed together.
            const std::string simple = "\"\\/bfnrt";
            const std::string meant = "\"\\/\b\f\n\r\t";
            if (simple.find(e) != std::string::npos) {
                *out += meant[simple.find(e)];
            } else if (e == 'u' && pos_ + 4 <= s_.size()) {
                unsigned long code = std::stoul(s_.substr(pos_, 4), nullptr, 16);
                pos_ += 4;
                if (code > 0x7F) {
                    return false;  // the report writes only ASCII escapes
                }
                *out += static_cast<char>(code);
            } else {
                return false;
            }
        }
        return false;
    }
    // Chooses the kind by the first character after white space and leaves the cursor just behind
    // the value. The number branch comes last and also turns away whatever starts no value.
    bool Value(Json *out, int depth)
    {
        // The outermost value has depth 0 and each object or array adds one, so recursion ends at
        // a fixed depth whatever the text holds.
        if (depth > 16) {
            return false;
        }
        Space();
        if (pos_ >= s_.size()) {
            return false;
        }
        char c = s_[pos_];
        if (c == '{') {
            out->kind = Json::Object;
            ++pos_;
            if (Eat('}')) {
                return true;
            }
            do {
                std::string key;
                Json value;
                // The order matters, as each call moves the cursor: key, colon, value. A key seen
                // twice is refused, since the map would keep one value and hide the repeat. After
                // a trailing comma Str finds no quote and fails.
                if (!Str(&key) || !Eat(':') || !Value(&value, depth + 1) ||
                    out->members.count(key) != 0) {
                    return false;
                }
                out->members[key] = value;
            } while (Eat(','));
            return Eat('}');
        }
        if (c == '[') {
            out->kind = Json::Array;
            ++pos_;
            if (Eat(']')) {
                return true;
            }
            do {
                Json value;
                // After a trailing comma this call meets ']', which starts no value, so [1,] is
                // refused.
                if (!Value(&value, depth + 1)) {
                    return false;
                }
                out->items.push_back(value);
            } while (Eat(','));
            return Eat(']');
        }
        if (c == '"') {
            out->kind = Json::String;
            return Str(&out->text);
        }
        if (Word("null")) {
            out->kind = Json::Null;
            return true;
        }
        // Which of the two words it was is not kept; a test can check the kind only.
        if (Word("true") || Word("false")) {
            out->kind = Json::Bool;
            return true;
        }
        // Takes the longest run of characters a number can hold, so "31.25," gives the five
        // characters 31.25 and leaves the comma for the caller.
        std::size_t end = pos_;
        while (end < s_.size() && std::string("+-.eE0123456789").find(s_[end]) != std::string::npos) {
            ++end;
        }
        if (end == pos_) {
            return false;
        }
        out->kind = Json::Number;
        out->number = std::stod(s_.substr(pos_, end - pos_));
        pos_ = end;
        return true;
    }

    // A reference, not a copy: the text must live as long as the reader does.
    const std::string &s_;
    std::size_t pos_ = 0;
};

uint32_t Addr(const char *text)
{
    uint32_t a = 0;
    // EXPECT, because ASSERT can only be used in a function returning void. A bad address marks
    // the test as failed, which then carries on with whatever is in a.
    EXPECT_TRUE(ParseIPv4(text, &a)) << text;
    return a;
}

}  // namespace

TEST(CliOptions, ProbeWithEveryOption)
{
    // The list starts with the command, without a program name in front as argv would have.
    ParseResult r = ParseArguments({"probe", "--local", "192.168.1.2", "--server", "10.0.0.1",
                                    "--ports", "40000,1,65535", "--signalling", "5060",
                                    "--media", "7000,7002,7004,7006", "--json", "--log",
                                    "/tmp/x.log", "--log-level", "15", "--timeout", "5"});
    ASSERT_EQ(r.outcome, ParseOutcome::Run) << r.message;
    const Options &o = r.options;
    EXPECT_EQ(o.command, Command::Probe);
    // Network order, as the library takes it: 192.168.1.2 is C0 A8 01 02 in memory.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&o.local);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(o.server, htonl(0x0A000001));
    // 1 and 65535 are the lowest and highest ports that can be used, and the order given on the
    // command line is kept.
    EXPECT_EQ(o.ports, (std::vector<uint16_t>{40000, 1, 65535}));
    EXPECT_EQ(o.signalling, (std::vector<uint16_t>{5060}));
    EXPECT_EQ(o.media, (std::vector<uint16_t>{7000, 7002, 7004, 7006}));
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.log_file, "/tmp/x.log");
    EXPECT_EQ(o.log_level, 15u);
    EXPECT_EQ(o.timeout_seconds, 5u);

    ParseResult w = ParseArguments({"watch", "--server", "10.0.0.1", "--local", "10.0.0.2"});
    ASSERT_EQ(w.outcome, ParseOutcome::Run) << w.message;
    EXPECT_EQ(w.options.command, Command::Watch);
    EXPECT_FALSE(w.options.json);
    // Options watch would ignore are refused.
    for (const char *option : {"--ports", "--timeout"}) {
        // The server is given as a plain argument and is valid, so the refusal comes from the
        // option. Probe takes both options.
        ParseResult bad = ParseArguments({"watch", "10.0.0.1", option, "5"});
        EXPECT_EQ(bad.outcome, ParseOutcome::Error) << option;
    }
}

TEST(CliOptions, AddressesThatAreNotStrictIPv4)
{
    // Forms that inet_aton would take, and addresses the library cannot use.
    for (const char *text : {"127.1", "0x7f.0.0.1", "1.2.3.4.5", "256.1.1.1", " 1.2.3.4",
                             "0.0.0.0", "255.255.255.255", "224.0.0.1", "::1"}) {
        // The server is valid, so only the --local value can cause the error; the message must
        // name that option and fit on one line.
        ParseResult r = ParseArguments({"probe", "--local", text, "--server", "10.0.0.1"});
        EXPECT_EQ(r.outcome, ParseOutcome::Error) << text;
        EXPECT_NE(r.message.find("--local"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
    }
}

TEST(CliOptions, ServerAsArgumentOrOptionAndLocalLeftOpen)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t server;          // 0: left for the resolver
        std::string serverName;
    };
    // A dotted address is converted at once and its text kept as well. A host name, with or
    // without the final dot, leaves server at 0 and is kept as text only.
    const Case cases[] = {
        {{"probe", "10.0.0.1"}, htonl(0x0A000001), "10.0.0.1"},
        {{"watch", "--json", "10.0.0.1"}, htonl(0x0A000001), "10.0.0.1"},
        {{"probe", "--server", "stun.example.net"}, 0, "stun.example.net"},
        {{"probe", "stun-1.example.net.", "--ports", "40000"}, 0, "stun-1.example.net."},
    };
    for (const Case &c : cases) {
        ParseResult r = ParseArguments(c.args);
        ASSERT_EQ(r.outcome, ParseOutcome::Run) << c.args[1] << ": " << r.message;
        EXPECT_EQ(r.options.server, c.server) << c.args[1];
        EXPECT_EQ(r.options.server_name, c.serverName);
        EXPECT_EQ(r.options.local, 0u) << "no --local: chosen later from the route";
    }
    // Names with a leading hyphen, an empty label or an underscore are refused. So are all-number
    // forms that are no valid address, which must not pass as host names, and a port after the
    // name.
    for (const char *bad : {"-x.example", "a..b", "under_score.net", "1.2.3", "999.1.1.1",
                            "0.0.0.0", "stun.example.net:3478"}) {
        ParseResult r = ParseArguments({"probe", "--server", bad});
        EXPECT_EQ(r.outcome, ParseOutcome::Error) << bad;
    }
}

TEST(CliResolve, NameFromHostsFileAndLocalAddressFromTheRoute)
{
    // localhost comes from the hosts file and a connected UDP socket sends
    // nothing, so this stays on the machine.
    // localhost is reached from 127.0.0.1 itself, where the library binds
    // 3478: the library would only ever talk to itself.
    Options o;
    o.server_name = "localhost";
    // The returned text is the error, empty on success. The resolved server address is stored even
    // though the pair is then refused.
    EXPECT_NE(ResolveAddresses(&o).find("this host's own address"), std::string::npos);
    EXPECT_EQ(o.server, htonl(0x7F000001));

    Options routed;
    routed.server = htonl(0x7F000002);
    EXPECT_EQ(ResolveAddresses(&routed), "");
    EXPECT_EQ(routed.local, htonl(0x7F000001)) << "the route's source address";

    Options given;
    given.server = htonl(0x7F000002);
    given.local = htonl(0x7F000009);  // --local wins over the route
    EXPECT_EQ(ResolveAddresses(&given), "");
    EXPECT_EQ(given.local, htonl(0x7F000009));
}

TEST(CliReport, JsonDocumentReadsBackWithEveryKeyAndType)
{
    ProbeReport report;
    report.local = Addr("192.168.1.2");
    report.server = Addr("198.51.100.7");
    report.nat_type = 3;
    // The port differs from those of the mappings below, so a mix-up between the main endpoint and
    // a listed port would show.
    report.public_main = Endpoint{Addr("203.0.113.5"), 61000};
    report.ports = {PortMapping{40000, Endpoint{Addr("203.0.113.5"), 61001}, ""},
                    PortMapping{40001, std::nullopt, "port could not be used"}};
    report.keepalive_seconds = 58;
    report.notifications = {Notification{1, 17}, Notification{8, 23}};
    // 31.25 and 36.5 are exact in binary, so they can be compared with EXPECT_EQ after going
    // through text.
    report.classify_seconds = 31.25;
    report.elapsed_seconds = 36.5;
    report.error = "quote \" backslash \\ tab \t newline \n bell \x07";

    Json doc;
    std::string text = FormatProbeJson(report);
    // The text has a name because the reader only refers to it and the failure message prints it.
    ASSERT_TRUE(JsonReader(text).Document(&doc)) << text;
    ASSERT_EQ(doc.kind, Json::Object);
    // Indexing adds a Null entry for an absent key, which is why m is not const. Where a number or
    // text is expected, a missing key fails its check instead of throwing.
    auto &m = doc.members;
    EXPECT_EQ(m["nat_type"].kind, Json::Number);
    EXPECT_EQ(m["nat_type"].number, 3);
    EXPECT_EQ(m["nat_type_name"].text, "port-restricted cone");
    EXPECT_EQ(m["peer_reachability"].text, "after_outgoing");
    EXPECT_EQ(m["public"].members["address"].text, "203.0.113.5");
    EXPECT_EQ(m["public"].members["port"].number, 61000);
    // Fatal, because the lines below index the array and would read outside it if it were shorter.
    ASSERT_EQ(m["ports"].items.size(), 2u);
    EXPECT_EQ(m["ports"].items[0].members["local"].number, 40000);
    EXPECT_EQ(m["ports"].items[0].members["address"].text, "203.0.113.5");
    EXPECT_EQ(m["ports"].items[0].members["port"].number, 61001);
    EXPECT_EQ(m["ports"].items[1].members["local"].number, 40001);
    EXPECT_EQ(m["ports"].items[1].members["address"].kind, Json::Null);
    EXPECT_EQ(m["ports"].items[1].members["port"].kind, Json::Null);
    EXPECT_EQ(m["ports"].items[0].members["error"].kind, Json::Null);
    EXPECT_EQ(m["ports"].items[1].members["error"].text, "port could not be used");
    EXPECT_EQ(m["keepalive_seconds"].number, 58);
    ASSERT_EQ(m["notifications"].items.size(), 2u);
    EXPECT_EQ(m["notifications"].items[0].members["kind"].number, 1);
    EXPECT_EQ(m["notifications"].items[0].members["code"].number, 17);
    EXPECT_EQ(m["notifications"].items[1].members["code"].number, 23);
    EXPECT_EQ(m["notifications"].items[1].members["code_name"].text, "server failure");
    EXPECT_EQ(m["classify_seconds"].number, 31.25);
    EXPECT_EQ(m["elapsed_seconds"].number, 36.5);
    EXPECT_EQ(m["error"].text, report.error);
}

TEST(CliReport, JsonDocumentOfAProbeThatLearnedNothing)
{
    // Only the fields that are known before any answer are filled in. What was not learned must
    // come out as null, while the type's name still reads "unknown".
    ProbeReport report;
    report.local = Addr("10.0.0.2");
    report.server = Addr("10.0.0.1");
    report.keepalive_seconds = 14;

    Json doc;
    std::string text = FormatProbeJson(report);
    ASSERT_TRUE(JsonReader(text).Document(&doc)) << text;
    auto &m = doc.members;
    for (const char *key : {"nat_type", "public", "classify_seconds", "error"}) {
        EXPECT_EQ(m[key].kind, Json::Null) << key;
    }
    EXPECT_EQ(m["nat_type_name"].text, "unknown");
    // The kind has to be checked too: a null also has no items, and a reader of the report should
    // get [] here.
    EXPECT_EQ(m["ports"].kind, Json::Array);
    EXPECT_TRUE(m["ports"].items.empty());
    EXPECT_EQ(m["notifications"].kind, Json::Array);
    EXPECT_TRUE(m["notifications"].items.empty());
}
