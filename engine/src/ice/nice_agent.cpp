#include "ice/nice_agent.h"

#include <gio/gio.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "async/oneshot.h"
#include "async/timeout.h"
#include "base/utf8.h"
#include "diagnostics/log.h"
#include "ice/consent_lapses.h"
#include "ice/glib_context.h"

namespace zandro::ice {

namespace {

constexpr std::string_view log_target = "zandro_engine::ice";
constexpr guint component_id = 1;
// Datagrams received faster than the session takes them are dropped beyond
// this, as a socket buffer would drop them.
constexpr size_t received_capacity = 1024;
// Closing waits for the TURN server to release the allocation; an unreachable
// server must not hold a session's end for long.
constexpr auto close_time_limit = std::chrono::seconds(10);
// One call of nice_agent_send_messages_nonblocking takes at most this many.
constexpr size_t send_batch_size = 32;
constexpr std::string_view candidate_prefix = "a=candidate:";

Endpoint endpoint_of(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&address, text);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(text, ec);
  if (ec) return {};
  return Endpoint(ip, static_cast<uint16_t>(nice_address_get_port(&address)));
}

std::string address_text(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&address, text);
  return text;
}

}  // namespace

namespace detail {

// The selected pair, written by the handler whenever libnice selects one and
// read by every send: the remote IPv4 address and port are packed into one
// word so that reading them takes no lock.
class PairCache {
 public:
  void store(const SelectedPair& pair) {
    uint64_t packed = 0;
    if (pair.remote.address().is_v4()) {
      packed = valid_bit | uint64_t{pair.remote.port()} << 32 | pair.remote.address().to_v4().to_uint();
    }
    std::lock_guard lock(mutex_);
    pair_ = pair;
    remote_.store(packed, std::memory_order_release);
  }

  std::optional<SelectedPair> load() const {
    std::lock_guard lock(mutex_);
    return pair_;
  }

  std::optional<Endpoint> remote() const {
    uint64_t packed = remote_.load(std::memory_order_acquire);
    if ((packed & valid_bit) == 0) return std::nullopt;
    return Endpoint(boost::asio::ip::address_v4(static_cast<uint32_t>(packed)), static_cast<uint16_t>(packed >> 32));
  }

 private:
  static constexpr uint64_t valid_bit = uint64_t{1} << 48;
  mutable std::mutex mutex_;
  std::optional<SelectedPair> pair_;
  std::atomic<uint64_t> remote_{0};
};

// The sending ends of an agent's reports. libnice calls the handlers on the
// GLib thread or on whichever thread called into the agent; the agent's
// owner drops the sending ends when it lets the agent go, on its own thread,
// so that no report outlives the runtime whose tasks wait for it.
class Handlers {
 public:
  Handlers(async::QueueSender<std::string> local_lines, async::WatchSender<bool> lost,
           async::WatchSender<ConnectionProgress> progress, async::QueueSender<Datagram> received)
      : local_lines_(std::move(local_lines)),
        lost_(std::move(lost)),
        progress_(std::move(progress)),
        received_(std::move(received)) {}

  void local_line(std::string line) {
    std::lock_guard lock(mutex_);
    if (local_lines_) (void)local_lines_->try_send(std::move(line));
  }

  void state(IceState state) {
    std::lock_guard lock(mutex_);
    if (state == IceState::Closed) closed_ = true;
    if (ends_connection(state) && lost_) lost_->send(true);
    if (progress_) progress_->modify([state](ConnectionProgress& p) { p.state = state; });
  }

  // Whether a pair carries the connection: one was selected, and the agent
  // has not been closed (libnice goes on checking a closed agent's pair).
  bool pair_in_use() const {
    std::lock_guard lock(mutex_);
    return !closed_ && pair.load();
  }

  // A failure report of the pair in use: how long no answer has come, or
  // nothing once consent has expired.
  std::optional<ConsentLapses::Clock::duration> consent_lapse() {
    std::lock_guard lock(mutex_);
    if (consent_.expired(ConsentLapses::Clock::now())) return std::nullopt;
    return consent_.silence();
  }

  void pair_selected(const SelectedPair& selected) {
    pair.store(selected);
    std::lock_guard lock(mutex_);
    if (progress_) progress_->modify([](ConnectionProgress& p) { p.pair_selected = true; });
  }

  void datagram(const uint8_t* bytes, size_t length) {
    std::lock_guard lock(mutex_);
    consent_.heard();
    if (received_) (void)received_->try_send(Datagram(bytes, bytes + length));
  }

  async::WatchReceiver<ConnectionProgress> progress() const {
    std::lock_guard lock(mutex_);
    return progress_->subscribe();
  }

  void stop_receiving() {
    std::lock_guard lock(mutex_);
    received_.reset();
  }

  void drop_all() {
    std::lock_guard lock(mutex_);
    local_lines_.reset();
    lost_.reset();
    progress_.reset();
    received_.reset();
  }

  PairCache pair;

 private:
  mutable std::mutex mutex_;
  std::optional<async::QueueSender<std::string>> local_lines_;
  std::optional<async::WatchSender<bool>> lost_;
  std::optional<async::WatchSender<ConnectionProgress>> progress_;
  std::optional<async::QueueSender<Datagram>> received_;
  ConsentLapses consent_;
  bool closed_ = false;
};

}  // namespace detail

namespace {

using detail::Handlers;

void report_state(Handlers& handlers, IceState state) {
  LOG_DEBUG(log_target, "ICE connection state changed", log::display("state", name(state)));
  handlers.state(state);
}

void on_new_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto& handlers = *static_cast<Handlers*>(data);
  LOG_DEBUG(log_target, "Local ICE candidate gathered",
            log::display("kind", optional_name(kind_from_nice(candidate->type))));
  gchar* text = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (text == nullptr) return;
  std::string_view attribute(text);
  if (attribute.starts_with(candidate_prefix)) attribute.remove_prefix(candidate_prefix.size());
  handlers.local_line(std::string(candidate_prefix) + std::string(attribute));
  g_free(text);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto& handlers = *static_cast<Handlers*>(data);
  LOG_DEBUG(log_target, "Local ICE candidate gathered", log::display("kind", optional_name(std::nullopt)));
  handlers.local_line("done");
}

// Whether `candidate` is the first of `list` with its foundation: libnice
// selects a pair by foundations, taking the first candidate with each, and
// any other one would make it a pair that no check has proved.
bool first_with_its_foundation(GSList* list, const NiceCandidate& candidate) {
  for (GSList* item = list; item != nullptr; item = item->next) {
    const auto& c = *static_cast<const NiceCandidate*>(item->data);
    if (std::strncmp(c.foundation, candidate.foundation, NICE_CANDIDATE_MAX_FOUNDATION) == 0) {
      return c.type == candidate.type && nice_address_equal(&c.addr, &candidate.addr);
    }
  }
  return false;
}

// Selects the pair in use again, which gives back libnice's consent to send
// on it and starts a new window for its answers; false when the pair cannot
// be selected again as it is.
bool select_again(NiceAgent* agent, guint stream) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent, stream, component_id, &local, &remote)) return false;
  GSList* locals = nice_agent_get_local_candidates(agent, stream, component_id);
  GSList* remotes = nice_agent_get_remote_candidates(agent, stream, component_id);
  bool same = first_with_its_foundation(locals, *local) && first_with_its_foundation(remotes, *remote);
  g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  g_slist_free_full(remotes, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return same && nice_agent_set_selected_pair(agent, stream, component_id, local->foundation, remote->foundation);
}

// libnice failed the pair in use for want of answers: true while the
// connection outlasts it (see consent_lapses.h). libnice reports state
// changes after it has let go of the agent, so selecting here is allowed.
bool outlast_lapse(NiceAgent* agent, guint stream, Handlers& handlers) {
  std::optional<ConsentLapses::Clock::duration> silence = handlers.consent_lapse();
  if (!silence) {
    LOG_WARN(log_target, "No answer from the ICE peer for 30 seconds: consent expired");
    return false;
  }
  if (!select_again(agent, stream)) {
    LOG_WARN(log_target, "No answer from the ICE peer, and its pair cannot be kept");
    return false;
  }
  LOG_INFO(log_target, "No answer from the ICE peer; the connection waits for the path to come back",
           log::number("seconds", std::chrono::duration_cast<std::chrono::seconds>(*silence).count()));
  return true;
}

void on_state_changed(NiceAgent* agent, guint stream, guint, guint state, gpointer data) {
  auto& handlers = *static_cast<Handlers*>(data);
  IceState reported = state_from_nice(state);
  if (reported == IceState::Failed && handlers.pair_in_use() && outlast_lapse(agent, stream, handlers)) return;
  report_state(handlers, reported);
}

void on_selected_pair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer data) {
  auto& handlers = *static_cast<Handlers*>(data);
  handlers.pair_selected(SelectedPair{kind_from_nice(local->type), kind_from_nice(remote->type),
                                      endpoint_of(local->addr), endpoint_of(remote->addr)});
}

void on_receive(NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer data) {
  static_cast<Handlers*>(data)->datagram(reinterpret_cast<const uint8_t*>(bytes), length);
}

void connect_handlers(NiceAgent* agent, Handlers* handlers) {
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), handlers);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), handlers);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), handlers);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), handlers);
}

// Runs on the GLib thread, so no handler of this agent runs at the same time.
void release(NiceAgent* agent, guint stream, const std::shared_ptr<Handlers>& handlers) {
  if (handlers) {
    g_signal_handlers_disconnect_by_data(agent, handlers.get());
    nice_agent_attach_recv(agent, stream, component_id, glib_context(), nullptr, nullptr);
  }
  g_object_unref(agent);
}

struct CloseRequest {
  NiceAgent* agent;
  guint stream;
  std::shared_ptr<Handlers> handlers;
  std::shared_ptr<async::OneshotSender<bool>> done;
};

void on_closed(GObject*, GAsyncResult*, gpointer data) {
  std::unique_ptr<CloseRequest> request(static_cast<CloseRequest*>(data));
  nice_agent_attach_recv(request->agent, request->stream, component_id, glib_context(), nullptr, nullptr);
  request->handlers->stop_receiving();
  report_state(*request->handlers, IceState::Closed);
  request->done->send(true);
  g_object_unref(request->agent);
}

Task<Result<void>> closed(async::OneshotReceiver<bool> done) {
  std::optional<bool> finished = co_await done.receive();
  if (!finished) co_return Error("ICE agent went away while closing");
  co_return success();
}

Error agent_error(std::string message, GError* error) {
  Error e = error != nullptr ? Error(std::move(message), Error(error->message)) : Error(std::move(message));
  g_clear_error(&error);
  return e;
}

}  // namespace

Result<std::pair<std::shared_ptr<Agent>, Agent::Reports>> Agent::create(const AgentSettings& settings) {
  auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                              NICE_AGENT_OPTION_CONSENT_FRESHNESS | NICE_AGENT_OPTION_ICE_TRICKLE);
  NiceAgent* agent = nice_agent_new_full(glib_context(), NICE_COMPATIBILITY_RFC5245, options);
  if (agent == nullptr) return Error("Could not create the ICE agent");
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "force-relay",
               static_cast<gboolean>(settings.relay_only), nullptr);
  if (settings.stun) {
    g_object_set(agent, "stun-server", settings.stun->address.c_str(), "stun-server-port",
                 static_cast<guint>(settings.stun->port), nullptr);
  }
  for (const auto& address : settings.candidate_addresses) {
    NiceAddress local;
    nice_address_init(&local);
    if (nice_address_set_from_string(&local, address.to_string().c_str())) nice_agent_add_local_address(agent, &local);
  }
  guint stream = nice_agent_add_stream(agent, 1);
  if (stream == 0) {
    run_on_glib([agent] { release(agent, 0, nullptr); });
    return Error("Could not create the ICE agent's stream");
  }
  if (settings.turn && !nice_agent_set_relay_info(agent, stream, component_id, settings.turn->address.c_str(),
                                                  settings.turn->port, settings.turn->username.c_str(),
                                                  settings.turn->password.c_str(), NICE_RELAY_TYPE_TURN_UDP)) {
    run_on_glib([agent] { release(agent, 0, nullptr); });
    return Error("The ICE agent refused the TURN server");
  }

  constexpr size_t unbounded = std::numeric_limits<size_t>::max();
  auto [lines_sender, lines] = async::make_queue<std::string>(unbounded);
  auto [received_sender, received] = async::make_queue<Datagram>(received_capacity);
  async::WatchSender<bool> lost(false);
  async::WatchSender<ConnectionProgress> progress{ConnectionProgress{}};
  Reports reports{std::move(lines), lost.subscribe()};
  auto handlers = std::make_shared<Handlers>(std::move(lines_sender), std::move(lost), std::move(progress),
                                             std::move(received_sender));
  connect_handlers(agent, handlers.get());
  nice_agent_attach_recv(agent, stream, component_id, glib_context(), on_receive, handlers.get());
  std::shared_ptr<Agent> created(new Agent(agent, stream, handlers, std::move(received)));
  return std::make_pair(std::move(created), std::move(reports));
}

Agent::Agent(NiceAgent* agent, unsigned stream, std::shared_ptr<detail::Handlers> handlers,
             async::QueueReceiver<Datagram> received)
    : agent_(agent),
      stream_(stream),
      handlers_(std::move(handlers)),
      progress_(handlers_->progress()),
      received_(std::move(received)) {}

Agent::~Agent() {
  handlers_->drop_all();
  run_on_glib(
      [agent = agent_, stream = stream_, handlers = std::move(handlers_)] { release(agent, stream, handlers); });
}

Credentials Agent::local_credentials() const {
  gchar* ufrag = nullptr;
  gchar* password = nullptr;
  Credentials credentials;
  if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &password)) {
    credentials = Credentials{ufrag, password};
  }
  g_free(ufrag);
  g_free(password);
  return credentials;
}

Result<void> Agent::prepare(bool controlling, const Credentials& remote) {
  g_object_set(agent_, "controlling-mode", static_cast<gboolean>(controlling), nullptr);
  if (!nice_agent_set_remote_credentials(agent_, stream_, remote.ufrag.c_str(), remote.password.c_str())) {
    return Error("The ICE agent refused the peer's credentials");
  }
  return success();
}

namespace {

// The kernel's default buffer holds about a hundred full datagrams: a
// receiver kept off the CPU for a few milliseconds under load would drop a
// fast peer's packets. The forced options pass the system maximum, which
// the service may do with CAP_NET_ADMIN; elsewhere the plain ones take what
// the maximum allows.
constexpr int socket_buffer_bytes = 4 << 20;

void enlarge_buffers(int fd) {
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (setsockopt(fd, SOL_SOCKET, forced, &socket_buffer_bytes, sizeof socket_buffer_bytes) == 0) continue;
    setsockopt(fd, SOL_SOCKET, plain, &socket_buffer_bytes, sizeof socket_buffer_bytes);
  }
}

}  // namespace

Result<void> Agent::gather_candidates() {
  if (!nice_agent_gather_candidates(agent_, stream_)) return Error("ICE candidate gathering could not start");
  // Gathering has made the sockets every candidate of the component uses.
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, component_id);
  if (sockets != nullptr) {
    for (guint i = 0; i < sockets->len; ++i) enlarge_buffers(g_socket_get_fd(G_SOCKET(g_ptr_array_index(sockets, i))));
    g_ptr_array_unref(sockets);
  }
  return success();
}

Result<RemoteCandidate> Agent::parse_candidate(const std::string& attribute) const {
  NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(agent_, stream_, attribute.c_str());
  if (parsed == nullptr) return Error("Invalid ICE candidate: " + excerpt(attribute));
  RemoteCandidate candidate;
  candidate.native_.reset(parsed, nice_candidate_free);
  candidate.kind_ = kind_from_nice(parsed->type);
  candidate.address_ = address_text(parsed->addr);
  return candidate;
}

Result<void> Agent::add_remote_candidate(const RemoteCandidate& candidate) {
  GSList list{candidate.native_.get(), nullptr};
  if (nice_agent_set_remote_candidates(agent_, stream_, component_id, &list) < 0) {
    return Error("The ICE agent refused the candidate " + candidate.address());
  }
  return success();
}

void Agent::peer_gathering_done() {
  nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

std::vector<CandidateKind> Agent::local_candidate_kinds() const {
  std::vector<CandidateKind> kinds;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, component_id);
  for (GSList* item = list; item != nullptr; item = item->next) {
    kinds.push_back(kind_from_nice(static_cast<NiceCandidate*>(item->data)->type));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return kinds;
}

std::optional<SelectedPair> Agent::selected_pair() const {
  return handlers_->pair.load();
}

std::optional<Endpoint> Agent::selected_remote() const {
  return handlers_->pair.remote();
}

Task<Result<void>> Agent::close() {
  auto [sender, receiver] = async::make_oneshot<bool>();
  // The request holds a reference of its own: the owner may let the agent go
  // before libnice calls back.
  auto* request = new CloseRequest{NICE_AGENT(g_object_ref(agent_)), stream_, handlers_,
                                   std::make_shared<async::OneshotSender<bool>>(std::move(sender))};
  // libnice calls back on the context that is the thread default where the
  // close starts: the GLib thread's.
  run_on_glib([request] { nice_agent_close_async(request->agent, on_closed, request); });
  auto closing = async::with_timeout(close_time_limit, closed(std::move(receiver)));
  Result<void> outcome = co_await std::move(closing);
  if (!outcome && outcome.error().is(ErrorKind::timed_out))
    co_return Error("The ICE agent did not finish closing in time");
  co_return outcome;
}

Result<size_t> Agent::send_nonblocking(std::span<const std::span<const uint8_t>> datagrams) {
  size_t count = std::min(datagrams.size(), send_batch_size);
  GOutputVector buffers[send_batch_size];
  NiceOutputMessage messages[send_batch_size];
  for (size_t i = 0; i < count; ++i) {
    buffers[i] = GOutputVector{datagrams[i].data(), datagrams[i].size()};
    messages[i] = NiceOutputMessage{&buffers[i], 1};
  }
  GError* error = nullptr;
  gint sent = nice_agent_send_messages_nonblocking(agent_, stream_, component_id, messages, static_cast<guint>(count),
                                                   nullptr, &error);
  if (sent >= 0) return static_cast<size_t>(sent);
  // Refused for a lapse of consent, until the pair is selected again: the
  // caller waits as for a full socket, and the connection ends if consent
  // expires (see consent_lapses.h).
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) {
    g_clear_error(&error);
    return size_t{0};
  }
  return agent_error("ICE send failed", error);
}

Task<bool> Agent::receive_some(std::vector<Datagram>& out, size_t max) {
  return received_.receive_some(out, max);
}

void Agent::stop_receiving() {
  handlers_->stop_receiving();
  run_on_glib([agent = agent_, stream = stream_] {
    nice_agent_attach_recv(agent, stream, component_id, glib_context(), nullptr, nullptr);
  });
}

}  // namespace zandro::ice
