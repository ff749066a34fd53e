#include "tunnel/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

#include "async/mutex.h"
#include "async/runtime.h"

namespace zandro::tunnel {

namespace {

// The kernel caps a dump datagram at 32 KiB; the rest is headroom.
constexpr size_t receive_buffer_size = size_t{64} * 1024;

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using SocketPtr = std::unique_ptr<mnl_socket, SocketCloser>;

// Gathers the answers to one request from the datagrams that arrive. Answers
// with another sequence number belong to an earlier request whose caller
// stopped waiting, and are skipped.
class Answers {
 public:
  Answers(uint32_t sequence, uint32_t port_id, uint16_t request_flags)
      : sequence_(sequence), port_id_(port_id), request_flags_(request_flags) {}

  bool done() const { return done_; }
  std::vector<NetlinkMessage>& messages() { return messages_; }

  Result<void> take(std::span<const uint8_t> datagram) {
    auto header = reinterpret_cast<const nlmsghdr*>(datagram.data());
    int left = static_cast<int>(datagram.size());
    while (!done_ && mnl_nlmsg_ok(header, left)) {
      if (header->nlmsg_seq == sequence_ && mnl_nlmsg_portid_ok(header, port_id_)) TRY(take_one(header));
      header = mnl_nlmsg_next(header, &left);
    }
    return success();
  }

 private:
  Result<void> take_one(const nlmsghdr* header) {
    auto payload = static_cast<const uint8_t*>(mnl_nlmsg_get_payload(header));
    size_t size = header->nlmsg_len - MNL_NLMSG_HDRLEN;
    switch (header->nlmsg_type) {
      case NLMSG_NOOP: return success();
      case NLMSG_OVERRUN: done_ = true; return Error::system(ENOBUFS);
      case NLMSG_ERROR: {
        done_ = true;
        nlmsgerr answer;
        if (size < sizeof answer) return Error::system(EBADMSG);
        std::memcpy(&answer, payload, sizeof answer);
        if (answer.error != 0) return Error::system(-answer.error);
        return success();
      }
      case NLMSG_DONE: {
        done_ = true;
        int error = 0;
        if (size >= sizeof error) std::memcpy(&error, payload, sizeof error);
        if (error < 0) return Error::system(-error);
        return success();
      }
      default:
        messages_.emplace_back(payload, payload + size);
        if (!(header->nlmsg_flags & NLM_F_MULTI) && !(request_flags_ & NLM_F_ACK)) done_ = true;
        return success();
    }
  }

  uint32_t sequence_;
  uint32_t port_id_;
  uint16_t request_flags_;
  bool done_ = false;
  std::vector<NetlinkMessage> messages_;
};

class SocketConnection final : public NetlinkConnection {
 public:
  SocketConnection(SocketPtr socket, const Executor& executor)
      : socket_(std::move(socket)),
        descriptor_(executor, mnl_socket_get_fd(socket_.get())),
        port_id_(mnl_socket_get_portid(socket_.get())),
        buffer_(receive_buffer_size) {}

  // The mnl socket owns the descriptor and closes it.
  ~SocketConnection() override { descriptor_.release(); }

  Task<Result<std::vector<NetlinkMessage>>> request(uint16_t type, uint16_t flags, NetlinkMessage message) override {
    // One request at a time: the answers of each are read before the next is sent.
    auto guard = co_await lock_.lock();
    uint32_t sequence = next_sequence_++;

    std::vector<uint8_t> datagram(MNL_NLMSG_HDRLEN + MNL_ALIGN(message.size()));
    nlmsghdr* header = mnl_nlmsg_put_header(datagram.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    header->nlmsg_seq = sequence;
    std::memcpy(mnl_nlmsg_put_extra_header(header, message.size()), message.data(), message.size());
    while (mnl_socket_sendto(socket_.get(), datagram.data(), header->nlmsg_len) < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write, use_task);
      } else if (errno != EINTR) {
        co_return Error::system(errno);
      }
    }

    Answers answers(sequence, port_id_, flags);
    while (!answers.done()) {
      ssize_t received = mnl_socket_recvfrom(socket_.get(), buffer_.data(), buffer_.size());
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, use_task);
        } else if (errno != EINTR) {
          co_return Error::system(errno);
        }
        continue;
      }
      auto taken = answers.take(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(received)));
      if (!taken.ok()) co_return std::move(taken).error();
    }
    co_return std::move(answers.messages());
  }

 private:
  SocketPtr socket_;
  asio::posix::stream_descriptor descriptor_;
  uint32_t port_id_;
  uint32_t next_sequence_ = 1;
  async::Mutex lock_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

Result<NetlinkRouting> netlink_handle() {
  SocketPtr socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!socket) return Error::system(errno);
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    int error = errno;
    return Error::system(error);
  }
  auto connection = std::make_shared<SocketConnection>(std::move(socket), async::Runtime::current().worker_executor());
  return NetlinkRouting{std::move(connection), {}, {}};
}

}  // namespace zandro::tunnel
