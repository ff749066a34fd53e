#include "async/first_of.h"

#include <random>

namespace zandro::async::detail {

size_t random_start(size_t branches) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, branches - 1)(engine);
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
