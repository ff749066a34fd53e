#include "shell/entry.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "async/runtime.h"
#include "shell/product_context.h"

namespace zandro::shell {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "zandro-desktop: %s\n", message.c_str());
  std::abort();
}

struct ContextJob {
  const AssetTable* assets;
  std::optional<Context> context;
};

Context build_context(const AssetTable& assets) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size_t{8} * 1024 * 1024);
  ContextJob job{&assets, std::nullopt};
  pthread_t thread;
  int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<ContextJob*>(data);
        try {
          job->context = context::generate(*job->assets);
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "zandro-desktop: the application context could not be created\n");
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

int run(const AssetTable& assets, Builder builder) {
  // A peer that closes its end of a socket or pipe must end that write with
  // an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  Context context = build_context(assets);
  async::Runtime runtime;
  auto application = Application::build(std::move(builder), std::move(context));
  if (!application) fatal("Cannot run Zandro desktop: " + application.error().message());
  return (*application)->run();
}

}  // namespace zandro::shell
