#include "tunnel/netlink_message.h"

#include <libmnl/libmnl.h>

#include <cstring>

namespace zandro::tunnel {

MessageBuilder& MessageBuilder::string(uint16_t type, std::string_view value) {
  std::vector<char> text(value.begin(), value.end());
  text.push_back('\0');
  return attribute(type, text.data(), text.size());
}

MessageBuilder& MessageBuilder::attribute(uint16_t type, const void* data, size_t size) {
  nlattr header{static_cast<uint16_t>(MNL_ATTR_HDRLEN + size), type};
  append(&header, sizeof header);
  append(data, size);
  align();
  return *this;
}

void MessageBuilder::append(const void* data, size_t size) {
  auto bytes = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), bytes, bytes + size);
}

void MessageBuilder::align() {
  bytes_.resize(MNL_ALIGN(bytes_.size()), 0);
}

std::optional<std::span<const uint8_t>> find_attribute(std::span<const uint8_t> message, size_t header_size,
                                                       uint16_t type) {
  size_t offset = MNL_ALIGN(header_size);
  if (offset > message.size()) return std::nullopt;
  auto begin = reinterpret_cast<const char*>(message.data());
  auto end = begin + message.size();
  auto attr = reinterpret_cast<const nlattr*>(begin + offset);
  while (mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr)))) {
    if (mnl_attr_get_type(attr) == type) {
      auto payload = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
      return std::span<const uint8_t>(payload, mnl_attr_get_payload_len(attr));
    }
    attr = mnl_attr_next(attr);
  }
  return std::nullopt;
}

namespace {
template <class T>
std::optional<T> find_integer(std::span<const uint8_t> message, size_t header_size, uint16_t type) {
  auto payload = find_attribute(message, header_size, type);
  if (!payload || payload->size() != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, payload->data(), sizeof value);
  return value;
}
}  // namespace

std::optional<uint8_t> find_u8(std::span<const uint8_t> message, size_t header_size, uint16_t type) {
  return find_integer<uint8_t>(message, header_size, type);
}

std::optional<uint32_t> find_u32(std::span<const uint8_t> message, size_t header_size, uint16_t type) {
  return find_integer<uint32_t>(message, header_size, type);
}

}  // namespace zandro::tunnel
