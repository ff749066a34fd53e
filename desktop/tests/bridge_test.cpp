// Who may call commands, how messages are read, and the module commands.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "json/parse.h"
#include "shell/bridge.h"
#include "shell/call.h"
#include "shell/modules.h"

namespace zandro::shell {

// Records the one answer a responder sends.
class RecordingSink : public ReplySink {
 public:
  // The count exposes a second answer, which the stored reply alone would hide by being
  // overwritten.
  void send(std::string reply_json) override {
    ++count;
    reply = std::move(reply_json);
  }
  int count = 0;
  std::string reply;
};

namespace {

// Puts a fresh sink into the caller's pointer, so the count starts at zero for each call made,
// even when the test reuses one variable.
Call make_call(std::string name, std::string_view args_json, std::shared_ptr<RecordingSink>& sink) {
  sink = std::make_shared<RecordingSink>();
  auto args = json::parse(args_json);
  EXPECT_TRUE(args.ok());
  // Unreadable arguments fail the test but still give a usable call, with a default value in their
  // place.
  return Call{std::move(name), args.ok() ? std::move(args).value() : json::Value{}, Responder(sink)};
}

TEST(OwnPage, OnlyOurSchemeAndHostCount) {
  struct Case {
    const char* uri;
    bool own;
  };
  for (auto c :
       {Case{"zandro://app/", true}, Case{"zandro://app/index.html", true}, Case{"zandro://app/assets/x.js?y#z", true},
        Case{"zandro://app", false}, Case{"zandro://app.example/", false}, Case{"zandro://app@example/", false},
        Case{"zandro://app:8080/", false}, Case{"zandro://apps/", false}, Case{"zandro://other/", false},
        Case{"http://app/", false}, Case{"https://zandro://app/", false}, Case{"about:blank", false},
        Case{"data:text/html,zandro://app/", false}, Case{"", false}}) {
    EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
  }
}

TEST(Messages, AreReadOrRefusedWithAReason) {
  struct Case {
    std::string text;
    const char* error;  // null when the message is good
  };
  // Member order and extra members do not matter, as the second case shows. The last two differ in
  // how the NUL arrives: escaped, it is valid JSON and refused as a name; as a raw byte, it is not
  // JSON at all. The length 26 keeps the text from ending at that byte.
  const Case cases[] = {
      {R"({"name":"echo","args":{"a":1}})", nullptr},
      {R"({"args":{},"name":"echo","extra":true})", nullptr},
      {R"({"name":"echo"})", "The command message lacks its name or arguments"},
      {R"({"args":{}})", "The command message lacks its name or arguments"},
      {R"({"name":"echo","args":[]})", "The command arguments are not an object"},
      {R"({"name":7,"args":{}})", "The command name is not text"},
      {R"(["echo",{}])", "The command message is not an object"},
      {R"({"name":"echo","args":{})", "The command message is not valid JSON"},
      {R"({"name":"ec\u0000ho","args":{}})", "A command name cannot contain a NUL character"},
      {std::string("{\"name\":\"ec\0ho\",\"args\":{}}", 26), "The command message is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = parse_message(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(message.ok()) << message.error().message();
      EXPECT_EQ(message->name, "echo");
      EXPECT_EQ(message->args.kind, json::Kind::object);
    } else {
      ASSERT_FALSE(message.ok());
      EXPECT_EQ(message.error().message(), c.error);
    }
  }
}

TEST(Messages, ReadLoneSurrogatesAsReplacementCharacters) {
  struct Case {
    const char* escaped;
    const char* text;
  };
  // Raw strings leave the escapes for the parser to decode. In the fourth case the first lead is
  // followed by another lead and is replaced, while the second lead takes the trail and becomes
  // U+1F600.
  const Case cases[] = {
      {R"(a\ud800b)", "a\uFFFDb"},        // a lead without its trail
      {R"(\udc00)", "\uFFFD"},            // a trail alone
      {R"(\ud83d\ude00)", "\U0001F600"},  // a pair stays a pair
      {R"(\ud83d\ud83d\ude00)", "\uFFFD\U0001F600"},
      {R"(\ud83d)", "\uFFFD"},    // cut at the end
      {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then text
      {R"(\u00e9\n)", "\u00e9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The escape is pasted unchanged between the quotes of member "t", so the parser sees it
    // exactly as the page would send it.
    auto message = parse_message(std::string(R"({"name":"echo","args":{"t":")") + c.escaped + "\"}}");
    ASSERT_TRUE(message.ok()) << message.error().message();
    ASSERT_EQ(message->args.members.size(), 1u);
    EXPECT_EQ(message->args.members[0].value.text, c.text);
  }
}

TEST(Responder, AnswersExactlyOnceAndNeverLeavesThePageWaiting) {
  std::shared_ptr<RecordingSink> sink;
  {
    // The call dies at the end of this block, before the count is read, so its destruction is also
    // checked not to add a second answer.
    Call call = make_call("echo", "{}", sink);
    call.responder.resolve(R"({"a":1})");
    call.responder.reject("too late");
    EXPECT_TRUE(call.responder.answered());
  }
  EXPECT_EQ(sink->count, 1);
  EXPECT_EQ(sink->reply, R"({"ok":{"a":1}})");

  { Call dropped = make_call("echo", "{}", sink); }
  // The sink was replaced along with the call, so this one answer belongs to the dropped call and
  // was sent by its destruction.
  EXPECT_EQ(sink->count, 1);
  EXPECT_EQ(sink->reply, R"({"error":"The command ended without an answer"})");

  // Error texts are written as JSON strings, whatever they hold.
  {
    Call call = make_call("echo", "{}", sink);
    // The explicit length 17 carries the text past its NUL; without it the string would end after
    // "nul ".
    call.responder.reject(std::string("quote \" nul \0 end", 17));
  }
  EXPECT_EQ(sink->reply, R"({"error":"quote \" nul \u0000 end"})");
}

TEST(Arguments, AreReadByKeyAndTypeNamingKeyAndCommand) {
  std::shared_ptr<RecordingSink> sink;
  Call call = make_call("countries",
                        R"({"apiUrl":"https://b.example","n":7,"neg":-1,"frac":1.5,"nul":"a\u0000b","num":3})", sink);
  auto text = text_argument(call, "apiUrl");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "https://b.example");
  auto n = u64_argument(call, "n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);

  struct Refusal {
    const char* key;
    bool text;
  };
  // Each key exists with an unfit value, except the first, which is absent: a number read as text,
  // text with a NUL, a negative, a fraction, and text read as a number.
  for (auto r : {Refusal{"missing", true}, Refusal{"num", true}, Refusal{"nul", true}, Refusal{"neg", false},
                 Refusal{"frac", false}, Refusal{"apiUrl", false}}) {
    SCOPED_TRACE(r.key);
    // Holds whether the read succeeded, so a refusal makes it false.
    auto error = r.text ? text_argument(call, r.key).ok() : u64_argument(call, r.key).ok();
    EXPECT_FALSE(error);
    const std::string message =
        r.text ? text_argument(call, r.key).error().message() : u64_argument(call, r.key).error().message();
    EXPECT_TRUE(message.starts_with("Invalid argument `" + std::string(r.key) + "` of command `countries`: "))
        << message;
  }
  // The shared prefix would also fit a wrong type; this shows that the NUL itself was the reason.
  EXPECT_NE(text_argument(call, "nul").error().message().find("NUL character"), std::string::npos);
}

TEST(ModuleCommands, OnlyEventSubscriptionIsOffered) {
  EventListeners listeners;
  std::shared_ptr<RecordingSink> sink;

  // Subscribing names the id "handler" and unsubscribing names it "eventId"; the same number 3
  // must arrive in both, since an entry is erased by event and id together.
  run_module_command(make_call("plugin:event|listen", R"({"event":"engine-status","handler":3})", sink), listeners);
  EXPECT_EQ(sink->reply, R"({"ok":null})");
  EXPECT_TRUE(listeners.has("engine-status"));
  // Names must match whole. The search for "engine" lands on the "engine-status" entry, and just
  // the comparison of names after it gives false.
  EXPECT_FALSE(listeners.has("engine"));
  EXPECT_FALSE(listeners.has("engine-status2"));

  run_module_command(make_call("plugin:event|unlisten", R"({"event":"engine-status","eventId":3})", sink), listeners);
  EXPECT_EQ(sink->reply, R"({"ok":null})");
  EXPECT_FALSE(listeners.has("engine-status"));

  // Commands the Part grants to other shells, and look-alikes, are refused.
  for (const char* name : {"plugin:window|set_title", "plugin:event|emit", "plugin:app|version",
                           "plugin:path|resolve_directory", "plugin:event|Listen", "plugin:event|listen "}) {
    SCOPED_TRACE(name);
    // The arguments would do for a subscription, so each refusal rests on the name alone, down to
    // case and a trailing space.
    run_module_command(make_call(name, R"({"event":"engine-status","handler":4})", sink), listeners);
    EXPECT_EQ(sink->reply, std::string(R"({"error":"Command )") + name + R"( is not allowed"})");
  }
  EXPECT_FALSE(listeners.has("engine-status"));

  run_module_command(make_call("plugin:event|listen", R"({"event":"a\u0000b","handler":5})", sink), listeners);
  EXPECT_NE(sink->reply.find("NUL character"), std::string::npos);
  // A quoted "5" is text, not a number. Both arguments are read before the set is touched, so the
  // valid event name leaves no entry behind.
  run_module_command(make_call("plugin:event|listen", R"({"event":"x","handler":"5"})", sink), listeners);
  EXPECT_NE(sink->reply.find("Invalid argument `handler`"), std::string::npos);
  EXPECT_FALSE(listeners.has("x"));
}

TEST(EventScript, CarriesNameAndPayloadAsLiterals) {
  // The quote inside the name stays escaped, which keeps the rest of it within the string literal,
  // while the payload is inserted as the JSON it already is. The test before && makes the script
  // do nothing on a page that has not defined the function.
  EXPECT_EQ(
      event_script("engine-status\");alert(1);//", R"({"a":1})"),
      R"(window.__ZANDRO_DESKTOP_DELIVER__ && window.__ZANDRO_DESKTOP_DELIVER__("engine-status\");alert(1);//", {"a":1});)");
}

}  // namespace
}  // namespace zandro::shell
