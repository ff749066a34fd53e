#pragma once

// What the lab harness does with a connection, chosen by its destination
// port. The same code serves the user-space stack's streams and kernel
// sockets, so that the benchmark compares the two transports and nothing else.
// A stream here has read(span) (0 at the client's FIN), write_all(span),
// shutdown_write() and abort(), as netstack::TcpStream has.
//
//   7     echo: writes back what it reads; after the client's FIN it finishes
//         writing, then sends its own FIN.
//   9     sink: reads to the client's FIN, then answers with the SHA-256 of
//         what it read (64 hex digits and a newline) and closes.
//   10    count: the same, answering with the number of bytes instead (no
//         hashing, so that it measures the transport alone).
//   19    source: reads a decimal byte count and a newline, sends that many
//         bytes of the pattern, then closes.
//   80    HTTP: "GET /N" is answered with N bytes of the pattern, any other
//         path with a line naming the address the client connected to.
//   1     abort: resets the connection once the first bytes arrive.
//   other the harness's default mode.
//
// The pattern is the SHA-256 digests of the counters 0, 1, 2… (8 bytes,
// big-endian) strung together and cut at pattern_period bytes, repeated.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/asio.h"
#include "base/result.h"

namespace zandro::lab {

inline constexpr size_t pattern_period = 1048583;  // a prime, so no buffer size divides it
inline constexpr size_t chunk_size = 65536;
inline constexpr size_t request_limit = 8192;

enum class Mode { echo, sink, count, source, http, abort };

inline std::optional<Mode> parse_mode(const std::string& text) {
  if (text == "echo") return Mode::echo;
  if (text == "sink") return Mode::sink;
  if (text == "count") return Mode::count;
  if (text == "source") return Mode::source;
  if (text == "http") return Mode::http;
  if (text == "abort") return Mode::abort;
  return std::nullopt;
}

inline const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::echo: return "echo";
    case Mode::sink: return "sink";
    case Mode::count: return "count";
    case Mode::source: return "source";
    case Mode::http: return "http";
    case Mode::abort: return "abort";
  }
  return "?";
}

inline constexpr uint16_t served_ports[] = {7, 9, 10, 19, 80, 1};

inline Mode mode_for(uint16_t port, Mode fallback) {
  switch (port) {
    case 7: return Mode::echo;
    case 9: return Mode::sink;
    case 10: return Mode::count;
    case 19: return Mode::source;
    case 80: return Mode::http;
    case 1: return Mode::abort;
    default: return fallback;
  }
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const uint8_t> bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::vector<uint8_t> digest() {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &size);
    out.resize(size);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

inline std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::shared_ptr<const std::vector<uint8_t>> make_pattern() {
  auto block = std::make_shared<std::vector<uint8_t>>();
  block->reserve(pattern_period + 32);
  for (uint64_t counter = 0; block->size() < pattern_period; ++counter) {
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    Sha256 sha;
    sha.update(be);
    auto digest = sha.digest();
    block->insert(block->end(), digest.begin(), digest.end());
  }
  block->resize(pattern_period);
  return block;
}

inline std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

template <class Stream>
Task<Result<void>> send_pattern(Stream& stream, const std::vector<uint8_t>& pattern, uint64_t count) {
  uint64_t offset = 0;
  while (offset < count) {
    size_t at = offset % pattern_period;
    size_t size = std::min<uint64_t>({chunk_size, pattern_period - at, count - offset});
    auto writing = stream.write_all(std::span<const uint8_t>(pattern).subspan(at, size));
    Result<void> written = co_await std::move(writing);
    if (!written) co_return written;
    offset += size;
  }
  co_return success();
}

// Reads until `end` has arrived; what came before it.
template <class Stream>
Task<Result<std::string>> read_until(Stream& stream, std::string end) {
  std::string text;
  std::vector<uint8_t> buffer(2048);
  while (text.find(end) == std::string::npos) {
    if (text.size() > request_limit) co_return Error("request too long");
    auto reading = stream.read(buffer);
    Result<size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error("closed before the request ended");
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  co_return text.substr(0, text.find(end));
}

// Our FIN, then the client's data up to its own FIN, so that the connection
// closes the usual way instead of being reset.
template <class Stream>
Task<Result<void>> finish(Stream& stream) {
  stream.shutdown_write();
  std::vector<uint8_t> buffer(chunk_size);
  while (true) {
    auto reading = stream.read(buffer);
    Result<size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return success();
  }
}

template <class Stream>
Task<Result<void>> echo(Stream& stream) {
  // Small: it is held by every idle connection the memory benchmark opens.
  std::vector<uint8_t> buffer(4096);
  while (true) {
    auto reading = stream.read(buffer);
    Result<size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    auto writing = stream.write_all(std::span<const uint8_t>(buffer.data(), *n));
    Result<void> written = co_await std::move(writing);
    if (!written) co_return written;
  }
  stream.shutdown_write();
  co_return success();
}

template <class Stream>
Task<Result<void>> sink(Stream& stream, bool hashing) {
  std::vector<uint8_t> buffer(chunk_size);
  Sha256 sha;
  uint64_t count = 0;
  while (true) {
    auto reading = stream.read(buffer);
    Result<size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    if (hashing) sha.update(std::span<const uint8_t>(buffer.data(), *n));
    count += *n;
  }
  std::string answer = (hashing ? hex(sha.digest()) : std::to_string(count)) + "\n";
  auto writing = stream.write_all(bytes_of(answer));
  Result<void> written = co_await std::move(writing);
  if (!written) co_return written;
  stream.shutdown_write();
  co_return success();
}

template <class Stream>
Task<Result<void>> source(Stream& stream, const std::vector<uint8_t>& pattern) {
  auto asking = read_until(stream, "\n");
  Result<std::string> line = co_await std::move(asking);
  if (!line) co_return std::move(line).error();
  char* end = nullptr;
  uint64_t count = std::strtoull(line->c_str(), &end, 10);
  if (line->empty() || *end != '\0') co_return Error("not a byte count: " + *line);
  auto sending = send_pattern(stream, pattern, count);
  Result<void> sent = co_await std::move(sending);
  if (!sent) co_return sent;
  auto finishing = finish(stream);
  co_return co_await std::move(finishing);
}

template <class Stream>
Task<Result<void>> http(Stream& stream, const std::vector<uint8_t>& pattern, std::string destination) {
  auto asking = read_until(stream, "\r\n\r\n");
  Result<std::string> request = co_await std::move(asking);
  if (!request) co_return std::move(request).error();
  std::string target = request->substr(0, request->find("\r\n"));
  std::optional<uint64_t> count;
  if (target.starts_with("GET /")) {
    target = target.substr(5, target.find(' ', 5) - 5);
    char* end = nullptr;
    uint64_t n = std::strtoull(target.c_str(), &end, 10);
    if (!target.empty() && *end == '\0') count = n;
  }
  std::string body = count ? "" : "served by " + destination + "\n";
  uint64_t length = count ? *count : body.size();
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
      "\r\nConnection: close\r\n\r\n" + body;
  auto writing = stream.write_all(bytes_of(head));
  Result<void> written = co_await std::move(writing);
  if (!written) co_return written;
  if (count) {
    auto sending = send_pattern(stream, pattern, *count);
    Result<void> sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  auto finishing = finish(stream);
  co_return co_await std::move(finishing);
}

template <class Stream>
Task<Result<void>> abort_on_data(Stream& stream) {
  std::vector<uint8_t> buffer(chunk_size);
  auto reading = stream.read(buffer);
  Result<size_t> n = co_await std::move(reading);
  if (!n) co_return std::move(n).error();
  stream.abort();
  co_return success();
}

// Serves one connection in `mode`; how it ended.
template <class Stream>
Task<Result<void>> serve_mode(Stream& stream, Mode mode, const std::vector<uint8_t>& pattern, std::string destination) {
  switch (mode) {
    case Mode::echo: {
      auto serving = echo(stream);
      co_return co_await std::move(serving);
    }
    case Mode::sink: {
      auto serving = sink(stream, true);
      co_return co_await std::move(serving);
    }
    case Mode::count: {
      auto serving = sink(stream, false);
      co_return co_await std::move(serving);
    }
    case Mode::source: {
      auto serving = source(stream, pattern);
      co_return co_await std::move(serving);
    }
    case Mode::http: {
      auto serving = http(stream, pattern, destination);
      co_return co_await std::move(serving);
    }
    case Mode::abort: {
      auto serving = abort_on_data(stream);
      co_return co_await std::move(serving);
    }
  }
  co_return Error("unknown mode");
}

}  // namespace zandro::lab
