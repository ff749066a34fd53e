#pragma once

// HTTP reason phrases, one table for both programs: the broker client's error
// texts and the desktop's problem-report upload name status codes alike.
// Constant data, safe from any thread.

#include <string_view>

namespace zandro::api {

// The registered reason phrase of an HTTP status code, as HTTP clients name
// it ("Not Found" for 404); empty for a code that has none. The one table
// behind every status text either program shows.
std::string_view reason_phrase(int status);

}  // namespace zandro::api
