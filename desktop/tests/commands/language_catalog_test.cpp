// The built-in language table: its codes match exactly, it is whole, and it
// is built once however many callers ask first.

#include "commands/language_catalog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zandro::i18n {
namespace {

TEST(LanguageCatalog, HoldsTheTwelveCodesInTheBuiltInText) {
  std::string_view text = bundled_catalog_text();
  EXPECT_EQ(text.size(), 1832u);
  EXPECT_EQ(text.back(), '\n');
  const Catalog& all = catalog();
  std::vector<std::string> codes;
  for (const auto& [code, language] : all) codes.push_back(code);
  EXPECT_EQ(codes,
            (std::vector<std::string>{"de", "en", "es", "ja", "ko", "ms", "pt", "ru", "th", "vi", "zh", "zh-Hant"}));
  const Language* english = find_language("en");
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->chooser.title, "Select an executable");
  EXPECT_EQ(english->chooser.select, "Select");
  EXPECT_EQ(english->chooser.cancel, "Cancel");
  EXPECT_EQ(find_language("zh-Hant")->chooser.title, "選擇執行檔");
}

TEST(LanguageCatalog, MatchesCodesExactly) {
  for (const char* other : {"zh-hant", "EN", "en-US", "pt-PT", "zh-CN", "", " ko", "ko "}) {
    EXPECT_EQ(find_language(other), nullptr) << other;
  }
}

TEST(LanguageCatalog, RefusesAnEntryWithoutItsChooserTexts) {
  EXPECT_TRUE(
      read_catalog(R"({"xx": {"label": 1, "chooser": {"title": "t", "select": "s", "cancel": "c", "x": 2}}})").ok());
  for (const char* text : {R"({"xx": {"label": "X"}})", R"({"xx": {"chooser": {"title": "t", "select": "s"}}})",
                           R"({"xx": {"chooser": {"title": 1, "select": "s", "cancel": "c"}}})",
                           R"({"xx": {"chooser": {}, "chooser": {}}})", R"(["xx"])", R"({"xx": )"}) {
    EXPECT_FALSE(read_catalog(text).ok()) << text;
  }
}

TEST(LanguageCatalog, FirstCallersTogetherShareOneTable) {
  std::vector<const Catalog*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &catalog(); });
  for (auto& t : threads) t.join();
  for (const Catalog* c : seen) EXPECT_EQ(c, &catalog());
  EXPECT_EQ(catalog().size(), 12u);
}

}  // namespace
}  // namespace zandro::i18n
