#include "async/first_of.h"

#include "base/random.h"

namespace zandro::async::detail {

size_t random_start(size_t branches) {
  return fast_random_below(branches);
}

bool is_cut_short(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace zandro::async::detail
