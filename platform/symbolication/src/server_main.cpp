// talvenor-symbolizer: the process that reads image files and their debug information for
// a Symbolizer, which starts it (server_process.cpp) with resource limits and its standard
// input as a socket to talk over (protocol.h). It answers requests in order, one file
// each, and ends when the socket closes.
//
//   talvenor-symbolizer --debug-root DIR

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "llvm_symbolizer.h"
#include "protocol.h"

namespace talvenor::symbolication {
namespace {

constexpr int kSocket = STDIN_FILENO;

// A reply stops taking frames once it is this long, short of what the client accepts:
// the remaining addresses get empty lists. Only names of absurd length come near it.
constexpr std::size_t kReplyBudget = protocol::kMaxMessageBytes / 2;

bool writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(kSocket, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
// Only the build the tests use: TALVENOR_SYMBOLIZER_FAULT="crash:PATH" or "hang:PATH"
// makes this server crash, or stop answering, on a request for a file whose path starts
// with PATH; "vanish:MARKER" makes it end before it starts on a request, as a server
// killed while idle would, if the file MARKER is there (which it removes: the next server
// does not vanish).
std::string_view faultSetting() {
  const char* fault = std::getenv("TALVENOR_SYMBOLIZER_FAULT");
  return fault != nullptr ? fault : "";
}

void vanishBeforeRequest() {
  const std::string_view setting = faultSetting();
  if (setting.starts_with("vanish:") &&
      unlink(std::string(setting.substr(std::string_view("vanish:").size())).c_str()) == 0) {
    _exit(0);
  }
}

void faultOn(const std::string& file) {
  const std::string_view setting = faultSetting();
  const auto matches = [&](std::string_view kind) {
    return setting.starts_with(kind) && file.starts_with(setting.substr(kind.size()));
  };
  if (matches("crash:")) {
    std::abort();
  }
  if (matches("hang:")) {
    for (;;) {
      pause();
    }
  }
}
#endif

protocol::Reply answer(detail::LlvmSymbolizer& symbolizer, const protocol::Request& request) {
#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
  faultOn(request.file);
#endif
  protocol::Reply reply;
  reply.id = request.id;
  if (request.wantsAnswers) {
    reply.answers.resize(request.addresses.size());
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < request.addresses.size(); ++i) {
    std::vector<detail::Frame> frames = symbolizer.lookUp(request.file, request.addresses[i]);
    if (!request.wantsAnswers) {
      continue;  // the file is read, which is what was asked
    }
    for (const detail::Frame& frame : frames) {
      size += 32 + frame.symbol.size() + (frame.sourceFile ? frame.sourceFile->size() : 0);
    }
    if (size > kReplyBudget) {
      break;
    }
    for (detail::Frame& frame : frames) {
      reply.answers[i].push_back({.symbol = std::move(frame.symbol),
                                  .symbolOffset = frame.symbolOffset,
                                  .sourceFile = std::move(frame.sourceFile),
                                  .sourceLine = frame.sourceLine,
                                  .isInline = frame.isInline});
    }
  }
  return reply;
}

int serve(const std::string& debugRoot) {
  detail::LlvmSymbolizer symbolizer(debugRoot);
  if (!writeAll(protocol::encodeHello())) {
    return 1;
  }
  protocol::MessageReader reader;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(kSocket, buffer, sizeof(buffer));
    if (got == 0) {
      return 0;  // the client is done
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 1;
    }
    reader.add(std::string_view(buffer, static_cast<std::size_t>(got)));
    while (std::optional<protocol::Message> message = reader.next()) {
      if (message->kind != protocol::Message::Kind::kRequest) {
        return 1;
      }
#ifdef TALVENOR_SYMBOLIZER_TEST_HOOKS
      vanishBeforeRequest();
#endif
      if (!writeAll(protocol::encodeStarted(message->request.id)) ||
          !writeAll(protocol::encode(answer(symbolizer, message->request)))) {
        return 1;
      }
    }
    if (reader.broken()) {
      return 1;
    }
  }
}

}  // namespace
}  // namespace talvenor::symbolication

int main(int argc, char** argv) {
  std::string debugRoot = "/usr/lib/debug";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--debug-root" && i + 1 < argc) {
      debugRoot = argv[++i];
    } else {
      std::fprintf(stderr, "usage: talvenor-symbolizer [--debug-root DIR]\n");
      return 2;
    }
  }
  // A client that went away ends the server at its next write.
  signal(SIGPIPE, SIG_DFL);
  // Paths come absolute; the DWARF reader's own look for a package of split units
  // (".dwp", relative) then finds nothing of the working directory's.
  if (chdir("/") != 0) {
    return 1;
  }
  return talvenor::symbolication::serve(debugRoot);
}
