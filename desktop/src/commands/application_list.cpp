/*
 * Lists the graphical apps that can be launched through the VPN and turns desktop entries into
 * argument vectors. GIO supplies the entries; each one shown to the user is run through
 * desktop_entry_command, and those whose command cannot be used are left out. The rest are sorted
 * by a lower-cased, locale-independent key and written as JSON. The listing runs on a blocking
 * worker. The same entry conversion and the same launcher check serve both the list and a launch,
 * so an entry refused by one is refused by the other.
 */
#include <gio/gio.h>

#include <algorithm>
#include <array>

#include "async/runtime.h"
#include "base/utf8.h"
#include "commands/applications.h"
#include "commands/errors.h"
#include "json/write.h"

namespace zandro::applications {

namespace {

// Field codes that would hand the program files or URLs; the VPN launch never
// passes any, so they go.
constexpr std::array<std::string_view, 10> dropped_field_codes = {"%f", "%F", "%u", "%U", "%d",
                                                                  "%D", "%n", "%N", "%v", "%m"};

// Compared with the last path component of every word of a command, so the directory a launcher is
// installed in makes no difference.
constexpr std::array<std::string_view, 5> launcher_names = {"snap", "bwrap", "flatpak", "gtk-launch", "systemd-run"};

// Owns the strings that GLib hands over.
struct OwnedText {
  // Takes ownership of a string to be released with g_free, which accepts null. Copying is deleted
  // because two owners would free it twice.
  explicit OwnedText(char* s) : text(s) {}
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  ~OwnedText() { g_free(text); }
  char* text;
};

// The text is copied before the GLib string is freed. A missing key gives no value, which callers
// treat differently from an empty one.
std::optional<std::string> entry_string(GDesktopAppInfo* entry, const char* key) {
  OwnedText value(g_desktop_app_info_get_string(entry, key));
  if (value.text == nullptr) return std::nullopt;
  return std::string(value.text);
}

// Expands the codes inside one word without splitting it: "--name=%c" for an app shown as Text
// Editor stays the single argument "--name=Text Editor", and "50%%" becomes "50%". File and URL
// codes are dropped only as whole words, so "--file=%f" ends in the error below.
Result<void> expand_word(GDesktopAppInfo* entry, std::string_view word, std::string& out) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out += word[i];
      continue;
    }
    // Advancing i consumes the code letter too. A percent sign at the very end yields '\0', which
    // matches no code and is refused.
    char code = i + 1 < word.size() ? word[++i] : '\0';
    if (code == '%') {
      out += '%';
    } else if (code == 'c') {
      out += g_app_info_get_display_name(G_APP_INFO(entry));
    } else if (code == 'k') {
      if (const char* file = g_desktop_app_info_get_filename(entry)) out += replace_invalid_utf8(file);
    } else {
      return Error("Unsupported field code in the application launcher");
    }
  }
  return success();
}

// The last component of `element` read as a path, or nothing for the root,
// an empty element and one that ends in "." or "..".
std::optional<std::string_view> last_component(std::string_view element) {
  while (!element.empty() && element.back() == '/') element.remove_suffix(1);
  // Trailing slashes are gone by now, so "/usr/bin/snap/" still yields "snap" and "/" has nothing
  // left.
  if (element.empty()) return std::nullopt;
  size_t slash = element.rfind('/');
  std::string_view last = slash == std::string_view::npos ? element : element.substr(slash + 1);
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

// The components of an absolute path, without the empty and "." ones that
// repeated slashes and "./" leave.
std::vector<std::string_view> absolute_components(std::string_view path) {
  // The parts are views into `path` and are valid only as long as its text is.
  std::vector<std::string_view> parts;
  if (!path.starts_with('/')) return parts;
  size_t start = 0;
  // The last component has no slash after it, so `end` becomes the size and `start` the size plus
  // one, which ends the loop. "/var//lib/./snapd" gives var, lib and snapd.
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Whole components are compared, not prefixes: /snap/bin/x and /var/lib/snapd/x match,
// /snapshots/x does not. Relative words are never matched here.
bool lies_under_snap(std::string_view element) {
  if (!element.starts_with('/')) return false;
  auto parts = absolute_components(element);
  if (!parts.empty() && parts[0] == "snap") return true;
  return parts.size() >= 3 && parts[0] == "var" && parts[1] == "lib" && parts[2] == "snapd";
}

bool is_cased(gunichar c) {
  return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c);
}

// Unicode's Case_Ignorable, as far as names need it: marks, format
// characters, modifiers and the word-internal punctuation.
bool is_case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL: return true;
    default: break;
  }
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0x00B7 || c == 0x2018 || c == 0x2019 ||
         c == 0x2024 || c == 0x2027;
}

// Final_Sigma: a cased letter before (across case-ignorables) and none after.
bool is_final_sigma(const std::vector<gunichar>& text, size_t at) {
  bool before = false;
  // Looks at the nearest letter before `at`, skipping ignorable characters; the loop form keeps
  // the unsigned index from wrapping below zero.
  for (size_t i = at; i-- > 0;) {
    if (is_case_ignorable(text[i])) continue;
    before = is_cased(text[i]);
    break;
  }
  // A sigma with no cased letter before it is not final, so a lone capital sigma becomes the
  // ordinary small one.
  if (!before) return false;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (is_case_ignorable(text[i])) continue;
    return !is_cased(text[i]);
  }
  return true;
}

// Six bytes is the most g_unichar_to_utf8 writes. It returns the length and adds no NUL, so
// exactly that many bytes are appended.
void append_utf8(std::string& out, gunichar c) {
  char buffer[6];
  out.append(buffer, static_cast<size_t>(g_unichar_to_utf8(c, buffer)));
}

// Walks GIO's list once and yields the usable apps. all_ keeps the head, because the destructor
// must free the whole list and its references, while at_ moves on.
class AppIterator {
 public:
  AppIterator() : all_(g_app_info_get_all()), at_(all_) {}
  AppIterator(const AppIterator&) = delete;
  AppIterator& operator=(const AppIterator&) = delete;
  ~AppIterator() { g_list_free_full(all_, g_object_unref); }

  std::optional<InstalledApplication> next() {
    for (; at_ != nullptr; at_ = at_->next) {
      auto* info = static_cast<GAppInfo*>(at_->data);
      if (info == nullptr || !g_app_info_should_show(info)) continue;
      // Checked before the cast below, since a GAppInfo need not come from a desktop entry.
      if (!g_type_is_a(G_OBJECT_TYPE(info), g_desktop_app_info_get_type())) continue;
      auto command = desktop_entry_command(G_DESKTOP_APP_INFO(info));
      if (!command) continue;
      const char* id = g_app_info_get_id(info);
      if (id == nullptr) continue;
      // Returning skips the loop's own step, so the position moves on here; otherwise the next
      // call would yield the same app again.
      at_ = at_->next;
      // front() relies on desktop_entry_command, which refuses an entry whose argument vector came
      // out empty.
      return InstalledApplication{id, g_app_info_get_display_name(info), command->argv.front()};
    }
    return std::nullopt;
  }

 private:
  GList* all_;
  GList* at_;
};

Task<shell::Answer> list_applications(const shell::Call&) {
  // Stays empty when the listing throws, which tells a failure apart from an empty list; the
  // latter is a normal answer.
  std::optional<std::vector<InstalledApplication>> listed;
  try {
    auto work = async::run_blocking(list_installed);
    listed = co_await std::move(work);
  } catch (const std::exception&) {
    // Answered below: a handler may not co_return.
  }
  if (!listed) co_return shell::Answer::error("Could not read the list of installed apps");
  std::string out;
  json::write_list(out, *listed, [](std::string& o, const InstalledApplication& app) { app.serialize(o); });
  co_return shell::Answer::value(std::move(out));
}

}  // namespace

void InstalledApplication::serialize(std::string& out) const {
  json::ObjectWriter object(out);
  json::write_string(object.key("id"), id);
  json::write_string(object.key("name"), name);
  json::write_string(object.key("executable"), executable);
  object.end();
}

Result<LaunchCommand> desktop_entry_command(GDesktopAppInfo* entry) {
  // Nothing here opens a terminal for the program, so such an entry is refused.
  if (g_desktop_app_info_get_boolean(entry, "Terminal")) {
    return Error("Choose a graphical app or select an executable directly");
  }
  auto exec = entry_string(entry, "Exec");
  if (!exec) return Error("This app has no executable");
  int count = 0;
  char** words = nullptr;
  GError* failure = nullptr;
  if (!g_shell_parse_argv(exec->c_str(), &count, &words, &failure)) return Error(errors::gerror_text(failure));

  Result<LaunchCommand> result = LaunchCommand{};
  std::vector<std::string>& argv = result->argv;
  // The loop stops at the first error but does not return, so that `words` is freed once below for
  // every outcome.
  for (int i = 0; i < count && result; ++i) {
    std::string_view word = words[i];
    if (!g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) {
      result = Error("Invalid application command");
    } else if (std::ranges::find(dropped_field_codes, word) != dropped_field_codes.end()) {
      continue;
    } else if (word == "%i") {
      // Becomes two arguments, --icon and the icon's name. Without an Icon key the code
      // disappears.
      if (auto icon = entry_string(entry, "Icon")) {
        argv.emplace_back("--icon");
        argv.push_back(std::move(*icon));
      }
    } else {
      std::string expanded;
      if (auto expansion = expand_word(entry, word, expanded); !expansion) {
        result = std::move(expansion).error();
      } else {
        argv.push_back(std::move(expanded));
      }
    }
  }
  g_strfreev(words);
  if (!result) return result;
  // The vector can be empty although Exec was not: a line holding only "%U" loses its single word.
  // The launcher check sees the expanded words, as the program would get them.
  if (argv.empty() || is_unsupported_launcher(argv)) return Error(std::string(unsupported_launcher_text));
  result->working_dir = entry_string(entry, "Path");
  return result;
}

// Every word is examined, not just the first, so "env A=1 flatpak run x" is caught. An ordinary
// argument that happens to end in one of the names is refused as well.
bool is_unsupported_launcher(const std::vector<std::string>& argv) {
  return std::ranges::any_of(argv, [](const std::string& element) {
    auto last = last_component(element);
    if (last && std::ranges::find(launcher_names, *last) != launcher_names.end()) return true;
    return lies_under_snap(element);
  });
}

// `name` must be valid UTF-8, because the loop steps by the length each lead byte announces. The
// characters are decoded into a vector first since the sigma rule looks both ways.
std::string sort_key(std::string_view name) {
  std::vector<gunichar> text;
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    text.push_back(g_utf8_get_char(p));
  }
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < text.size(); ++i) {
    gunichar c = text[i];
    if (c == 0x0130) {
      // The one unconditional multi-character mapping: i with a combining dot.
      append_utf8(key, 'i');
      append_utf8(key, 0x0307);
    } else if (c == 0x03A3) {
      // Greek writes a small sigma differently at the end of a word: of two capital sigmas in one
      // word, only one with no letter after it becomes U+03C2.
      append_utf8(key, is_final_sigma(text, i) ? 0x03C2 : 0x03C3);
    } else {
      // The simple mapping, which unlike g_utf8_strdown ignores the locale.
      append_utf8(key, g_unichar_tolower(c));
    }
  }
  return key;
}

// Each key is computed once and kept beside its app, so the sort does not fold names again at
// every comparison.
std::vector<InstalledApplication> list_installed() {
  struct Keyed {
    std::string key;
    InstalledApplication app;
  };
  std::vector<Keyed> keyed;
  AppIterator apps;
  while (auto app = apps.next()) {
    // A statement of its own, so the name is read before the app is moved away.
    std::string key = sort_key(app->name);
    keyed.push_back(Keyed{std::move(key), std::move(*app)});
  }
  // Keys compare byte by byte, which for UTF-8 is code point order, not a language's alphabet.
  // Apps with equal keys keep the order GIO gave them.
  std::ranges::stable_sort(keyed, {}, &Keyed::key);
  std::vector<InstalledApplication> sorted;
  sorted.reserve(keyed.size());
  for (Keyed& item : keyed) sorted.push_back(std::move(item.app));
  return sorted;
}

void add_list_command(shell::Dispatcher& dispatcher) {
  dispatcher.add_task("list_applications", list_applications);
}

}  // namespace zandro::applications
