#include "ice/candidate_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace zandro::ice {

bool accept_candidate_ip(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return true;
  auto bytes = address.to_v4().to_bytes();
  return !(bytes[0] == 10 && bytes[1] == 155);
}

std::vector<boost::asio::ip::address_v4> candidate_addresses() {
  std::vector<boost::asio::ip::address_v4> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    boost::asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (address.is_loopback() || !accept_candidate_ip(address)) continue;
    if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace zandro::ice
