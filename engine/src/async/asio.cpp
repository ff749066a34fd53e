#include "async/asio.h"

namespace zandro {

Error to_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::system(ec.value());
  return Error(ec.message(), ErrorKind::system);
}

}  // namespace zandro
