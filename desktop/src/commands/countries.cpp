/*
 * Asks the broker for its country codes and answers the page with a cleaned JSON list. The reply
 * is read as a record, filtered by is_country_code, sorted and stripped of duplicates; a failed
 * request is passed on as an error, not as an empty list.
 */
#include "commands/countries.h"

#include <algorithm>

#include "commands/errors.h"
#include "json/read.h"
#include "json/write.h"

namespace zandro::commands {

namespace {

constexpr std::string_view country_list_path = "/c/country_code";

Result<std::vector<std::string>> read_countries(const json::Value& v) {
  std::vector<std::string> codes;
  TRY(json::read_record(v, "struct Countries",
                        {{"country_codes", json::Presence::required, json::into(codes, json::read_string_list)}},
                        json::UnknownKeys::skip));
  return codes;
}

// Compares characters directly, so the locale has no say: "DE" passes, while "de", "DEU" and an
// empty string do not. The size test comes first and guards both index accesses.
bool is_country_code(const std::string& code) {
  auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  return code.size() == 2 && capital(code[0]) && capital(code[1]);
}

}  // namespace

Task<Result<std::vector<std::string>>> country_codes(api::Api api) {
  auto asking = api.get_json<std::vector<std::string>>(country_list_path, read_countries);
  Result<std::vector<std::string>> listed = co_await std::move(asking);
  if (!listed) co_return std::move(listed).error();
  std::vector<std::string> codes = std::move(listed).value();
  std::erase_if(codes, [](const std::string& code) { return !is_country_code(code); });
  std::sort(codes.begin(), codes.end());
  // std::unique removes neighbouring duplicates only, so it relies on the sort above: US, DE, US
  // becomes DE, US, US and then DE, US.
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  co_return codes;
}

Task<shell::Answer> countries(std::string api_url) {
  Result<api::Api> api = api::Api::create(api_url);
  if (!api) co_return shell::Answer::error(errors::error_text(api.error()));
  auto asking = country_codes(std::move(api).value());
  Result<std::vector<std::string>> codes = co_await std::move(asking);
  if (!codes) co_return shell::Answer::error(errors::error_text(codes.error()));
  std::string out;
  json::write_list(out, *codes, [](std::string& o, const std::string& code) { json::write_string(o, code); });
  co_return shell::Answer::value(std::move(out));
}

}  // namespace zandro::commands
