// quarvel-devservice [--port N] [--data DIR] [--games FILE] [--pace BYTES_PER_SECOND]: the
// stand-in service with the sample catalogue (or the published games that FILE lists), until
// the process is killed. With --pace, content answers share that many bytes a second, as over
// a network link.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "quarvel/devservice/sample.hpp"
#include "quarvel/devservice/service.hpp"

namespace {

int usage() {
  std::cerr << "usage: quarvel-devservice [--port N] [--data DIR] [--games FILE]"
               " [--pace BYTES_PER_SECOND]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::devservice::Options options;
  std::optional<std::string> games;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (arg == "--data") {
      options.data_dir = argv[++i];
    } else if (arg == "--games") {
      games = argv[++i];
    } else if (arg == "--pace") {
      char* end = nullptr;
      const unsigned long long pace = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || pace == 0) return usage();
      options.pace = pace;
    } else {
      return usage();
    }
  }

  // Wait for the end in sigwait; the server's threads must not take these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  quarvel::devservice::Service service(options);
  auto invite = games ? quarvel::devservice::sample::load_published(service, *games)
                     : quarvel::devservice::sample::load(service);
  if (!invite) {
    std::cerr << "quarvel-devservice: " << invite.error() << "\n";
    return 1;
  }
  if (auto started = service.start(); !started) {
    std::cerr << "quarvel-devservice: " << started.error() << "\n";
    return 1;
  }
  std::cout << "listening on " << service.base_url() << "\n"
            << "invite " << *invite << "\n"
            << "publish-key " << service.publish_key() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
