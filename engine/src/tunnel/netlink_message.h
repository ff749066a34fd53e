#pragma once

// Route and rule messages of the routing netlink: a family header (struct
// rtmsg or struct fib_rule_hdr) followed by attributes. The netlink header that
// carries the request type, flags and sequence number is not part of them; the
// connection adds it to every request.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zandro::tunnel {

using NetlinkMessage = std::vector<uint8_t>;

// Builds a message: the family header first, then attributes in call order.
class MessageBuilder {
 public:
  template <class Header>
  explicit MessageBuilder(const Header& header) {
    append(&header, sizeof header);
    align();
  }

  MessageBuilder& u8(uint16_t type, uint8_t value) { return attribute(type, &value, sizeof value); }
  MessageBuilder& u32(uint16_t type, uint32_t value) { return attribute(type, &value, sizeof value); }
  // A NUL-terminated string, as the kernel expects interface names.
  MessageBuilder& string(uint16_t type, std::string_view value);
  MessageBuilder& attribute(uint16_t type, const void* data, size_t size);

  NetlinkMessage take() { return std::move(bytes_); }

 private:
  void append(const void* data, size_t size);
  void align();

  NetlinkMessage bytes_;
};

// The family header of a message, when the message is long enough to hold one.
template <class Header>
std::optional<Header> message_header(std::span<const uint8_t> message) {
  if (message.size() < sizeof(Header)) return std::nullopt;
  Header header;
  std::memcpy(&header, message.data(), sizeof header);
  return header;
}

// The payload of the first attribute of `type` after a family header of
// `header_size` bytes. Attributes past a malformed one are not read.
std::optional<std::span<const uint8_t>> find_attribute(std::span<const uint8_t> message, size_t header_size,
                                                       uint16_t type);

// The first attribute of `type` read as an integer; nothing when it is absent
// or its payload has another size.
std::optional<uint8_t> find_u8(std::span<const uint8_t> message, size_t header_size, uint16_t type);
std::optional<uint32_t> find_u32(std::span<const uint8_t> message, size_t header_size, uint16_t type);

}  // namespace zandro::tunnel
