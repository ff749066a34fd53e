/*
 * Holds the language table as JSON text inside the program and parses it into a catalog of file
 * chooser texts. The first call to catalog() runs load_catalog, which hands the bundled text to
 * read_catalog; later calls return the same object. Lookups go through find_language and share
 * that catalog, which is not changed after it is built.
 */
#include "commands/language_catalog.h"

#include <stdexcept>

#include "json/read.h"

namespace zandro::i18n {

namespace {

// Stored as the page's table stores it: one line per language, in the order
// the language selector shows them.
constexpr std::string_view bundled = R"catalog({
  "ko": { "label": "한국어", "locale": "ko", "chooser": { "title": "실행 파일 선택", "select": "선택", "cancel": "취소" } },
  "de": { "label": "Deutsch", "locale": "de", "chooser": { "title": "Ausführbare Datei auswählen", "select": "Auswählen", "cancel": "Abbrechen" } },
  "en": { "label": "English", "locale": "en", "chooser": { "title": "Select an executable", "select": "Select", "cancel": "Cancel" } },
  "es": { "label": "Español", "locale": "es", "chooser": { "title": "Seleccionar un ejecutable", "select": "Seleccionar", "cancel": "Cancelar" } },
  "pt": { "label": "Português", "locale": "pt-PT", "chooser": { "title": "Selecionar um executável", "select": "Selecionar", "cancel": "Cancelar" } },
  "ru": { "label": "Русский", "locale": "ru", "chooser": { "title": "Выбрать исполняемый файл", "select": "Выбрать", "cancel": "Отмена" } },
  "ms": { "label": "Bahasa Melayu", "locale": "ms", "chooser": { "title": "Pilih fail boleh laku", "select": "Pilih", "cancel": "Batal" } },
  "ja": { "label": "日本語", "locale": "ja", "chooser": { "title": "実行ファイルを選択", "select": "選択", "cancel": "キャンセル" } },
  "vi": { "label": "Tiếng Việt", "locale": "vi", "chooser": { "title": "Chọn tệp thực thi", "select": "Chọn", "cancel": "Hủy" } },
  "zh": { "label": "简体中文", "locale": "zh-CN", "chooser": { "title": "选择可执行文件", "select": "选择", "cancel": "取消" } },
  "th": { "label": "ไทย", "locale": "th", "chooser": { "title": "เลือกไฟล์โปรแกรม", "select": "เลือก", "cancel": "ยกเลิก" } },
  "zh-Hant": { "label": "繁體中文", "locale": "zh-Hant", "chooser": { "title": "選擇執行檔", "select": "選擇", "cancel": "取消" } }
}
)catalog";

Result<Chooser> read_chooser(const json::Value& v) {
  Chooser c;
  TRY(json::read_record(v, "struct Chooser",
                        {
                            {"title", json::Presence::required, json::into(c.title, json::read_string)},
                            {"select", json::Presence::required, json::into(c.select, json::read_string)},
                            {"cancel", json::Presence::required, json::into(c.cancel, json::read_string)},
                        },
                        json::UnknownKeys::skip));
  return c;
}

// Reads the chooser texts alone; the label and locale that each entry also carries are skipped as
// unknown keys.
Result<Language> read_language(const json::Value& v) {
  Language language;
  TRY(json::read_record(v, "struct Language",
                        {{"chooser", json::Presence::required, json::into(language.chooser, read_chooser)}},
                        json::UnknownKeys::skip));
  return language;
}

Catalog load_catalog() {
  auto read = read_catalog(bundled);
  // The text is part of the program, so a parse failure is a programming error and throws instead
  // of returning a Result. If it throws, the static in catalog() stays uninitialized and the next
  // call tries again.
  if (!read) throw std::logic_error("Invalid bundled language catalog");
  return std::move(read).value();
}

}  // namespace

Result<Catalog> read_catalog(std::string_view text) {
  json::Value top = TRY(json::parse(text));
  if (top.kind != json::Kind::object) return json::invalid_type(top, "a map");
  Catalog out;
  // One unreadable entry fails the whole read, and the entries gathered so far are discarded.
  // Should a key occur twice among the members, the later entry replaces the earlier one.
  for (const json::Member& m : top.members) out.insert_or_assign(m.key, TRY(read_language(m.value)));
  return out;
}

std::string_view bundled_catalog_text() {
  return bundled;
}

const Catalog& catalog() {
  // A function-local static is the once-only guard: concurrent first callers
  // wait for the one that builds it.
  static const Catalog built = load_catalog();
  return built;
}

// Looks up the table's key, not the locale: Portuguese is found as "pt", while its locale "pt-PT"
// gives null. The pointer refers into the static catalog, so callers must not free it and may keep
// it while the program runs.
const Language* find_language(std::string_view code) {
  const Catalog& all = catalog();
  auto it = all.find(code);
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace zandro::i18n
