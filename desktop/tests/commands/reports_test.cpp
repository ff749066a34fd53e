#include "commands/reports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "command_call.h"
#include "commands/settings_file.h"
#include "fake_service.h"
#include "url/percent_encode.h"

namespace zandro::reports {
namespace {

using testutil::ScopedVariable;
using testutil::TemporaryDirectory;

// A report server on 127.0.0.1 over plain HTTP: it takes one connection per
// scripted reply, records the request, and answers once the test lets it.
class TinyReportServer {
 public:
  TinyReportServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot start the report server");
    }
    port_ = ntohs(address.sin_port);
  }
  TinyReportServer(const TinyReportServer&) = delete;
  TinyReportServer& operator=(const TinyReportServer&) = delete;
  ~TinyReportServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report/zandro_log.php"; }

  // Serves one connection with `response` (the whole HTTP reply), in the
  // background. With `held`, the reply waits for release().
  void serve(std::string response, bool held = false) {
    held_ = held;
    thread_ = std::thread([this, response = std::move(response)] {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request = read_request(connection);
      {
        std::unique_lock lock(mutex_);
        request_ = request;
        received_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
      (void)::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }

  bool wait_for_request() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return received_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
    received_ = false;
  }

 private:
  static std::string read_request(int connection) {
    std::string data;
    char chunk[65536];
    size_t wanted = std::string::npos;
    while (data.size() < wanted) {
      ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      data.append(chunk, static_cast<size_t>(n));
      size_t end = data.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        size_t at = data.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        wanted = end + 4 + length;
      }
    }
    return data;
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool received_ = false;
  std::string request_;
};

std::string http_reply(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The value of one field of a URL-encoded form.
std::string form_field(const std::string& form, const std::string& name) {
  size_t at = form.find(name + "=");
  if (at == std::string::npos) return "<missing>";
  size_t end = form.find('&', at);
  std::string value =
      form.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
  for (char& c : value) {
    if (c == '+') c = ' ';
  }
  return url::percent_decode(value);
}

TEST(ReportInput, IsCheckedBeforeAnythingIsSent) {
  const std::string id_error = "Enter a valid Tolvane ID (up to 128 bytes, without spaces).";
  const std::string description_error = "Describe the problem using 1\u20138000 characters.";
  std::string thai_8000;
  for (int i = 0; i < 8000; ++i) thai_8000 += "\u0E01";
  struct Case {
    std::string id;
    std::string description;
    std::string ui_log;
    std::string error;  // empty when accepted
  };
  const std::vector<Case> cases = {
      {"  user-1 \u3000", "It broke", "", ""},
      {"user 1", "It broke", "", id_error},
      {"user\t1", "It broke", "", id_error},
      {"", "It broke", "", id_error},
      {" \n ", "It broke", "", id_error},
      {std::string("us\0er", 5), "It broke", "", id_error},
      {"user\u0085x", "It broke", "", id_error},
      {"a\u0090b", "It broke", "", id_error},
      {std::string(128, 'x'), "It broke", "", ""},
      {std::string(129, 'x'), "It broke", "", id_error},
      {[] {
         std::string s;
         for (int i = 0; i < 43; ++i) s += "\uAC00";  // 129 bytes in 43 characters
         return s;
       }(),
       "It broke", "", id_error},
      {"user", thai_8000, "", ""},
      {"user", thai_8000 + "x", "", description_error},
      {"user", " \n\n  ", "", description_error},
      {"user", "ok", std::string(32768, 'l'), ""},
      {"user", "ok", std::string(32769, 'l'), "UI diagnostic log is too large."},
      // The first failing check speaks.
      {"bad id", "", std::string(40000, 'l'), id_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40) + " / " + c.description.substr(0, 40));
    auto input = check_input(c.id, c.description, c.ui_log);
    if (c.error.empty()) {
      EXPECT_TRUE(input.ok()) << input.error().message();
    } else {
      ASSERT_FALSE(input.ok());
      EXPECT_EQ(input.error().message(), c.error);
    }
  }
  auto trimmed = check_input("  user-1 \u3000", "\n  line one\nline two \t", "").value();
  EXPECT_EQ(trimmed.id, "user-1");
  EXPECT_EQ(trimmed.description, "line one\nline two");
}

TEST(ReportText, CopiesEveryPartUnchangedInItsPlace) {
  ReportInput input{"user-1", "line one\nline two"};
  Diagnostics d{"2.0.0", 1700000000, "{\n  \"language\": \"en\"\n}", "Service unavailable: gone", "log a\nlog b\n"};
  EXPECT_EQ(report_text(input, "ui 1\nui 2", d),
            "==> Username: user-1\n"
            "==> Description\n"
            "\n"
            "line one\nline two\n"
            "\n"
            "==> Zandro diagnostics\n"
            "\n"
            "App: Zandro 2.0.0\n"
            "OS: linux\n"
            "Architecture: x86_64\n"
            "Unix time: 1700000000\n"
            "\n"
            "Saved settings:\n"
            "{\n  \"language\": \"en\"\n}\n"
            "\n"
            "Service status:\n"
            "Service unavailable: gone\n"
            "\n"
            "Recent engine logs (up to 8 KiB):\n"
            "log a\nlog b\n\n"
            "\n"
            "Recent UI events:\n"
            "ui 1\nui 2\n"
            "\n"
            "==> Sending the problem report.\n");
}

TEST(ReportForm, EncodesLikeTheUrlStandard) {
  EXPECT_EQ(form_body("a b&c=d/\u00e9*-._~+", "x\ny%"), "reason=a+b%26c%3Dd%2F%C3%A9*-._%7E%2B&logmsg=x%0Ay%25");
}

TEST(ServerReply, GivesTheReferenceOrTheReason) {
  const std::string invalid = "Invalid response from the report server.";
  struct Case {
    std::string body;
    std::string result;  // the reference as the page reads it, or the error
  };
  const std::vector<Case> cases = {
      {R"({"status":200,"forum_id":12,"topic_id":345})", R"({"forumId":12,"topicId":345})"},
      {R"({"status":200})", R"({"forumId":null,"topicId":null})"},
      {R"({"status":200,"forum_id":0,"topic_id":7})", R"({"forumId":null,"topicId":7})"},
      {R"({"status":200,"forum_id":null,"topic_id":7,"extra":[1]})", R"({"forumId":null,"topicId":7})"},
      {" \n{\"status\":200,\"msg\":null} \r\n", R"({"forumId":null,"topicId":null})"},
      {R"({"status":403})", "Report rejected (403): Unknown error"},
      {R"({"status":403,"msg":"Banned"})", "Report rejected (403): Banned"},
      {R"({"status":0,"msg":null})", "Report rejected (0): Unknown error"},
      {R"({"status":"200"})", invalid},
      {R"({"status":200,"status":200})", invalid},
      {R"({"status":200} x)", invalid},
      {R"({"status":65536})", invalid},
      {R"({"status":-1})", invalid},
      {R"({"msg":"no status"})", invalid},
      {R"({"status":200,"forum_id":-3})", invalid},
      {R"({"status":200,"forum_id":1.5})", invalid},
      {R"({"status":200,"msg":5})", invalid},
      {R"({"status":200,"topic_id":1,"topic_id":2})", invalid},
      {"[200]", invalid},
      {"", invalid},
      {"<html>", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reference = read_server_reply(c.body);
    if (reference) {
      std::string out;
      reference->serialize(out);
      EXPECT_EQ(out, c.result);
    } else {
      EXPECT_EQ(reference.error().message(), c.result);
    }
  }
}

// The page reads numbers as doubles. A filed report whose number it could not
// hold exactly is still filed: it comes back without that number, so the page
// shows it as sent, with no link, and does not invite a second one.
TEST(ServerReply, KeepsOnlyNumbersThePageHoldsExactly) {
  const std::pair<const char*, const char*> numbers[] = {
      {"0", "null"},
      {"null", "null"},
      {"9007199254740991", "9007199254740991"},
      {"9007199254740992", "null"},
      {"18446744073709551615", "null"},
  };
  for (const auto& [number, shown] : numbers) {
    SCOPED_TRACE(number);
    for (bool forum : {true, false}) {
      std::string body = std::string(R"({"status":200,"forum_id":)") + (forum ? number : "7") + R"(,"topic_id":)" +
                         (forum ? "7" : number) + "}";
      auto reference = read_server_reply(body);
      ASSERT_TRUE(reference.ok()) << body << ": " << reference.error().message();
      std::string out;
      reference->serialize(out);
      EXPECT_EQ(out,
                std::string(R"({"forumId":)") + (forum ? shown : "7") + R"(,"topicId":)" + (forum ? "7" : shown) + "}");
    }
  }
}

TEST(ReportUpload, PostsTheFormAndReadsTheReply) {
  struct Case {
    std::string status_line;
    std::string body;
    std::string result;
  };
  const std::string accepted = R"({"status":200,"forum_id":12,"topic_id":345})";
  const std::vector<Case> cases = {
      {"200 OK", accepted, R"({"forumId":12,"topicId":345})"},
      {"201 Created", accepted + std::string(65536 - accepted.size(), ' '), R"({"forumId":12,"topicId":345})"},
      {"200 OK", accepted + std::string(65537 - accepted.size(), ' '), "Report server response is too large."},
      {"302 Found", accepted, "Report server returned HTTP 302 Found"},
      {"404 Whatever", accepted, "Report server returned HTTP 404 Not Found"},
      {"599 Odd", "", "Report server returned HTTP 599 <unknown status code>"},
      {"200 OK", "not json", "Invalid response from the report server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line + " " + std::to_string(c.body.size()));
    TinyReportServer server;
    server.serve(http_reply(c.status_line, c.body));
    auto reference = upload(server.url(), form_body("why", "log"));
    server.finish();
    if (reference) {
      std::string out;
      reference->serialize(out);
      EXPECT_EQ(out, c.result);
    } else {
      EXPECT_EQ(reference.error().message(), c.result);
    }
    std::string request = server.request();
    EXPECT_TRUE(request.starts_with("POST /report/zandro_log.php HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nUser-Agent: Zandro/2.0.0\r\n"), std::string::npos);
    EXPECT_TRUE(request.ends_with("\r\n\r\nreason=why&logmsg=log"));
  }
  // Nobody listening: the client's own description.
  auto refused = upload("http://127.0.0.1:1/report/zandro_log.php", "x=1");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().message().empty());
}

// A whole report with the service down and settings that hold secrets.
class SubmitReport : public testing::Test {
 protected:
  SubmitReport()
      : config_("XDG_CONFIG_HOME", config_dir_.path()), socket_("ZANDRO_SOCKET", config_dir_.path() + "/no.sock") {
    auto file = settings::path().value();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << R"({"language":"en","apiUrl":"https://broker.example/api"})";
  }

  Result<ReportReference> submit_now(std::string id, std::string description, std::string ui_log) {
    return runtime_.block_on(submit(std::move(id), std::move(description), std::move(ui_log), {server_.url()}));
  }

  TemporaryDirectory config_dir_;
  ScopedVariable config_;
  ScopedVariable socket_;
  TinyReportServer server_;
  async::Runtime runtime_;
};

TEST_F(SubmitReport, GoesOutWithWhatCouldBeGathered) {
  server_.serve(http_reply("200 OK", R"({"status":200,"forum_id":3,"topic_id":4})"));
  std::string ui_log = "2025-03-01T09:30:05.123Z UI started\n2025-03-01T09:30:06.000Z \uFFFD";
  auto reference = submit_now(" user-1 ", " It broke\n twice ", ui_log);
  server_.finish();
  ASSERT_TRUE(reference.ok()) << reference.error().message();
  EXPECT_EQ(reference->forumId, 3u);
  EXPECT_EQ(reference->topicId, 4u);

  std::string request = server_.request();
  std::string form = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_EQ(form_field(form, "reason"), "It broke\n twice");
  std::string log = form_field(form, "logmsg");
  EXPECT_TRUE(log.starts_with("==> Username: user-1\n==> Description\n\nIt broke\n twice\n")) << log;
  EXPECT_NE(log.find("\"apiUrl\": \"https://broker.example/api\""), std::string::npos) << log;
  EXPECT_NE(log.find("Service status:\nService unavailable: Cannot reach the Zandro service at "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Recent engine logs (up to 8 KiB):\nEngine logs unavailable (service may need updating): "
                     "Cannot reach the Zandro service at "),
            std::string::npos);
  EXPECT_NE(log.find("Recent UI events:\n" + ui_log + "\n\n==> Sending the problem report.\n"), std::string::npos);
}

TEST_F(SubmitReport, DoesNotWaitLongForASilentService) {
  testutil::FakeService service;
  service.script({{}, true});
  service.script({{}, true});
  ScopedVariable socket("ZANDRO_SOCKET", service.path());
  server_.serve(http_reply("200 OK", R"({"status":200})"));
  auto reference = submit_now("user", "It hangs", "");
  server_.finish();
  ASSERT_TRUE(reference.ok()) << reference.error().message();
  std::string request = server_.request();
  std::string log = form_field(request.substr(request.find("\r\n\r\n") + 4), "logmsg");
  EXPECT_NE(log.find("Service status:\nService status request timed out.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("(up to 8 KiB):\nEngine log request timed out.\n"), std::string::npos) << log;
}

TEST_F(SubmitReport, NeverQuotesTheBrokersCredentials) {
  std::ofstream(settings::path().value()) << R"({"apiUrl":"https://me:secret@broker.example/api?token=1#frag"})";
  std::string text = settings_text();
  EXPECT_TRUE(text.starts_with("Settings unavailable: ")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);
}

// The first report holds the claim while the server holds its reply.
Task<std::vector<std::string>> two_reports_at_once(TinyReportServer* server) {
  std::vector<std::string> texts;
  auto first = async::spawn(submit("user", "first", "", {server->url()}));
  if (!server->wait_for_request()) co_return texts;
  auto busy = submit("user", "second", "", {server->url()});
  auto busy_result = co_await std::move(busy);
  texts.push_back(busy_result ? "sent" : busy_result.error().message());
  auto bad = submit("bad id", "second", "", {server->url()});
  auto bad_result = co_await std::move(bad);
  texts.push_back(bad_result ? "sent" : bad_result.error().message());
  server->release();
  auto first_end = first.join();
  auto first_result = co_await std::move(first_end);
  texts.push_back(first_result && !first_result->ok() ? first_result->error().message() : "unexpected");
  co_return texts;
}

TEST_F(SubmitReport, AdmitsOneReportAtATime) {
  server_.serve(http_reply("500 Internal Server Error", ""), true);
  auto outcome = runtime_.block_on(two_reports_at_once(&server_));
  server_.finish();
  EXPECT_EQ(outcome, (std::vector<std::string>{"A report is already being sent.",
                                               "Enter a valid Tolvane ID (up to 128 bytes, without spaces).",
                                               "Report server returned HTTP 500 Internal Server Error"}));
  // A failed report leaves the way free.
  server_.serve(http_reply("200 OK", R"({"status":200})"));
  auto next = submit_now("user", "third", "");
  server_.finish();
  EXPECT_TRUE(next.ok()) << next.error().message();
}

TEST(OpenProblemReport, OpensTheForumTopicOrSaysWhyNot) {
  TemporaryDirectory dir;
  std::filesystem::create_directory(dir.path() + "/bin");
  ScopedVariable path("PATH", dir.path() + "/bin");
  ScopedVariable wsl("WSL_DISTRO_NAME", "");
  ::unsetenv("WSL_DISTRO_NAME");
  async::Runtime runtime;
  shell::Dispatcher dispatcher;
  add_report_commands(dispatcher);

  struct Case {
    const char* args;
    const char* reply;
  };
  const Case refused[] = {
      {R"({"forumId":12,"topicId":0})", R"({"error":"Invalid report reference."})"},
      {R"({"forumId":0,"topicId":5})", R"({"error":"Invalid report reference."})"},
      {R"({"forumId":9007199254740992,"topicId":5})", R"({"error":"Invalid report reference."})"},
      {R"({"forumId":12,"topicId":5})", R"x({"error":"No such file or directory (os error 2)"})x"},
  };
  for (const auto& c : refused) EXPECT_EQ(testutil::call_command(dispatcher, "open_problem_report", c.args), c.reply);

  // gio is the second opener tried; xdg-open is missing here.
  std::string opener = dir.path() + "/bin/gio";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir.path() << "/opened.tmp\"\n/bin/mv \""
                        << dir.path() << "/opened.tmp\" \"" << dir.path() << "/opened\"\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  EXPECT_EQ(testutil::call_command(dispatcher, "open_problem_report", R"({"forumId":9007199254740991,"topicId":5})"),
            R"({"ok":null})");
  // The opener runs detached; its record appears when it has run.
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir.path() + "/opened"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream opened(dir.path() + "/opened");
  std::string text((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "open\nhttps://forum.zandro.net/forums/9007199254740991/topics/5\n");
}

}  // namespace
}  // namespace zandro::reports
