// Mirrors the back end's table in desktop/src/commands/language_catalog.cpp,
// which checks saved languages and labels the native file chooser; the unit
// tests compare the two so they cannot drift apart.
export const languages = [
  { code: "ko", label: "한국어", locale: "ko", chooser: { title: "실행 파일 선택", select: "선택", cancel: "취소" } },
  { code: "de", label: "Deutsch", locale: "de", chooser: { title: "Ausführbare Datei auswählen", select: "Auswählen", cancel: "Abbrechen" } },
  { code: "en", label: "English", locale: "en", chooser: { title: "Select an executable", select: "Select", cancel: "Cancel" } },
  { code: "es", label: "Español", locale: "es", chooser: { title: "Seleccionar un ejecutable", select: "Seleccionar", cancel: "Cancelar" } },
  { code: "pt", label: "Português", locale: "pt-PT", chooser: { title: "Selecionar um executável", select: "Selecionar", cancel: "Cancelar" } },
  { code: "ru", label: "Русский", locale: "ru", chooser: { title: "Выбрать исполняемый файл", select: "Выбрать", cancel: "Отмена" } },
  { code: "ms", label: "Bahasa Melayu", locale: "ms", chooser: { title: "Pilih fail boleh laku", select: "Pilih", cancel: "Batal" } },
  { code: "ja", label: "日本語", locale: "ja", chooser: { title: "実行ファイルを選択", select: "選択", cancel: "キャンセル" } },
  { code: "vi", label: "Tiếng Việt", locale: "vi", chooser: { title: "Chọn tệp thực thi", select: "Chọn", cancel: "Hủy" } },
  { code: "zh", label: "简体中文", locale: "zh-CN", chooser: { title: "选择可执行文件", select: "选择", cancel: "取消" } },
  { code: "th", label: "ไทย", locale: "th", chooser: { title: "เลือกไฟล์โปรแกรม", select: "เลือก", cancel: "ยกเลิก" } },
  { code: "zh-Hant", label: "繁體中文", locale: "zh-Hant", chooser: { title: "選擇執行檔", select: "選擇", cancel: "取消" } },
];
