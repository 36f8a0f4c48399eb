// The client side of symbolication: which module each address lies in, and the exchange
// with the server process that reads the files (talvenor-symbolizer, server_main.cpp).

#include "talvenor/symbolication/symbolizer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "protocol.h"
#include "server_location.h"
#include "server_process.h"

namespace talvenor::symbolication {
namespace {

using Clock = std::chrono::steady_clock;

// The most addresses one request carries: the reply to it (a few inlined frames of a few
// hundred bytes per address) stays far below protocol::kMaxMessageBytes.
constexpr std::size_t kMaxAddressesPerRequest = 4096;

// The addresses of one call that lie in one module, as the server is asked for them:
// each address once, moved to the file's link address, with the positions of the call's
// addresses it answers.
struct ModuleAddresses {
  std::string file;
  std::vector<std::uint64_t> fileAddresses;
  std::vector<std::vector<std::size_t>> positions;  // one list per file address
};

std::vector<ModuleAddresses> byModule(const std::vector<Module>& modules,
                                      const std::vector<std::uint64_t>& addresses) {
  std::vector<const Module*> byBase;
  byBase.reserve(modules.size());
  for (const Module& module : modules) {
    if (module.size != 0) {
      byBase.push_back(&module);
    }
  }
  std::stable_sort(byBase.begin(), byBase.end(), [](const Module* left, const Module* right) {
    return left->baseAddress < right->baseAddress;
  });

  // Addresses in ascending order, so that modules are met in order and repeated
  // addresses are asked for once.
  std::vector<std::size_t> order(addresses.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return addresses[left] < addresses[right];
  });

  std::vector<ModuleAddresses> groups;
  std::map<const Module*, std::size_t> groupOf;
  std::size_t next = 0;  // the first module whose base lies above the current address
  constexpr std::size_t kNoGroup = SIZE_MAX;
  std::optional<std::uint64_t> previous;
  std::size_t previousGroup = kNoGroup;  // the group the previous address went to
  for (const std::size_t index : order) {
    const std::uint64_t address = addresses[index];
    if (previous && *previous == address) {
      if (previousGroup != kNoGroup) {
        groups[previousGroup].positions.back().push_back(index);
      }
      continue;
    }
    previous = address;
    previousGroup = kNoGroup;
    while (next < byBase.size() && byBase[next]->baseAddress <= address) {
      ++next;
    }
    if (next == 0) {
      continue;
    }
    const Module& module = *byBase[next - 1];
    if (address - module.baseAddress >= module.size) {
      continue;
    }
    auto [found, added] = groupOf.try_emplace(&module, groups.size());
    if (added) {
      // The server works from the root directory: relative paths are made absolute here.
      std::error_code error;
      const std::filesystem::path file = std::filesystem::absolute(module.file, error);
      groups.push_back({error ? module.file.string() : file.string(), {}, {}});
    }
    previousGroup = found->second;
    ModuleAddresses& group = groups[found->second];
    // Modular arithmetic: the image offset moved to the file's link address.
    group.fileAddresses.push_back(address - module.baseAddress + module.linkAddress);
    group.positions.push_back({index});
  }
  return groups;
}

struct SpareServer {
  SymbolizerOptions options;
  detail::ServerProcess server;
  bool preparing = false;  // told to prepare files
};

// The server startAhead() keeps waiting, if any, and what it prepares.
struct Spares {
  std::mutex mutex;
  std::optional<SpareServer> spare;
  std::vector<std::string> prepared;  // the files each spare is told to prepare
  // A spare failed while it prepared: none prepares until prepareAhead() is called again.
  bool preparingFailed = false;
  // The options of a spare to start on the starter thread, once that has started.
  std::optional<SymbolizerOptions> startLater;
  pid_t starterProcess = 0;  // the process whose thread starts them: a fork has none
  std::condition_variable wake;
};

// Never destroyed: the thread that starts spares later uses it until the process ends.
Spares& spares() {
  static Spares* const instance = new Spares;
  return *instance;
}

const std::filesystem::path& serverOf(const SymbolizerOptions& options) {
  return options.server.empty() ? detail::defaultServerExecutable() : options.server;
}

bool sameServer(const SymbolizerOptions& a, const SymbolizerOptions& b) {
  return serverOf(a) == serverOf(b) && a.debugRoot == b.debugRoot;
}

// Tells the spare to prepare the files, unless a spare failed at it before. The message
// is small and the fresh server's socket empty, so it goes whole or not at all; a spare
// that cannot be told is dropped.
void tellToPrepare(Spares& waiting) {
  if (!waiting.spare || waiting.prepared.empty() || waiting.preparingFailed) {
    return;
  }
  const std::string message = protocol::encodePrepare(waiting.prepared);
  ssize_t sent = -1;
  do {
    sent = send(waiting.spare->server.socket(), message.data(), message.size(),
                MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(message.size())) {
    waiting.spare.reset();
    return;
  }
  waiting.spare->preparing = true;
}

// Starts a spare for `options` (its mutex held) unless one for them waits already; one
// for other options is replaced where `replace`, else kept.
void startSpare(Spares& waiting, const SymbolizerOptions& options, bool replace) {
  if (waiting.spare && (sameServer(waiting.spare->options, options) || !replace)) {
    return;
  }
  waiting.spare.reset();
  if (auto server = detail::ServerProcess::start(serverOf(options), options.debugRoot)) {
    waiting.spare.emplace(SpareServer{options, std::move(*server)});
    tellToPrepare(waiting);
  }
}

// Starts spares asked for by startAheadLater(), for as long as the process lives. A spare
// started meanwhile by startAhead() is not replaced.
[[noreturn]] void startSpares() {
  Spares& waiting = spares();
  for (;;) {
    std::unique_lock lock(waiting.mutex);
    waiting.wake.wait(lock, [&] { return waiting.startLater.has_value(); });
    const SymbolizerOptions options = std::move(*waiting.startLater);
    waiting.startLater.reset();
    startSpare(waiting, options, false);
  }
}

// startAhead() on a thread of its own, so that the caller (a capture that used the last
// spare, whose crashed program waits for it to end) need not wait for a process to start.
// That thread outlives every spare it starts, which dies with the thread that started it.
void startAheadLater(const SymbolizerOptions& options) {
  Spares& waiting = spares();
  {
    std::lock_guard lock(waiting.mutex);
    if (waiting.starterProcess != getpid()) {
      try {
        std::thread(startSpares).detach();
        waiting.starterProcess = getpid();
      } catch (const std::system_error&) {
        // No thread to spare: started here, below.
      }
    }
    if (waiting.starterProcess == getpid()) {
      waiting.startLater = options;
      waiting.wake.notify_one();
      return;
    }
  }
  Symbolizer::startAhead(options);
}

}  // namespace

struct Symbolizer::Implementation {
  explicit Implementation(SymbolizerOptions chosen) : options(std::move(chosen)) {
    Spares& waiting = spares();
    {
      std::lock_guard lock(waiting.mutex);
      if (waiting.spare && sameServer(waiting.spare->options, options)) {
        // One that ended while it waited (it failed on a file it prepared, or was killed)
        // is not taken: taken, it would count as this symbolizer's failure.
        if (!waiting.spare->server.ended()) {
          server = std::move(waiting.spare->server);
          serverPreparing = waiting.spare->preparing;
        } else if (waiting.spare->preparing) {
          preparingFailed(waiting);
        }
        waiting.spare.reset();
        tookSpare = true;
      }
    }
    if (!server) {
      server = detail::ServerProcess::start(serverOf(options), options.debugRoot);
    }
  }

  ~Implementation() {
    server.reset();
    if (tookSpare) {
      startAheadLater(options);
    }
  }

  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  // Queues requests for the module's addresses, unless the server failed on its file.
  // The identifiers of the requests.
  std::vector<std::uint64_t> ask(const ModuleAddresses& module, bool wantsAnswers) {
    std::vector<std::uint64_t> ids;
    if (givenUp || failedFiles.contains(module.file)) {
      return ids;
    }
    for (std::size_t first = 0; first < module.fileAddresses.size();
         first += kMaxAddressesPerRequest) {
      const std::size_t count =
          std::min(kMaxAddressesPerRequest, module.fileAddresses.size() - first);
      protocol::Request request;
      request.id = nextId++;
      request.wantsAnswers = wantsAnswers;
      request.file = module.file;
      request.addresses.assign(
          module.fileAddresses.begin() + static_cast<std::ptrdiff_t>(first),
          module.fileAddresses.begin() + static_cast<std::ptrdiff_t>(first + count));
      ids.push_back(request.id);
      outgoing += protocol::encode(request);
      unanswered.push_back(std::move(request));
    }
    return ids;
  }

  // Talks to the server: sends what is queued and takes in what it says. With `wait`, until
  // every request is answered or dropped (its server failed on its file, or symbolication
  // was given up); without, only as far as it goes at once.
  void exchange(bool wait) {
    deadline = Clock::now() + options.progressDeadline;
    for (;;) {
      if (givenUp) {
        return;
      }
      if (!server) {
        if (unanswered.empty()) {
          return;
        }
        server = detail::ServerProcess::start(serverOf(options), options.debugRoot);
        deadline = Clock::now() + options.progressDeadline;
        if (!server) {
          giveUp("no server process could be started");
          continue;
        }
      }
      if (!transfer()) {
        fail();
        continue;
      }
      if (!wait || unanswered.empty()) {
        return;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        fail("no word from it for " + std::to_string(options.progressDeadline.count()) + " ms");
        continue;
      }
      pollfd events{server->socket(), static_cast<short>(POLLIN | (outgoing.empty() ? 0 : POLLOUT)),
                    0};
      poll(&events, 1,
           static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max())));
    }
  }

  // Writes and reads what can be, without waiting. False when the server is gone or said
  // something that makes no sense. What it said before it went is taken in first: its
  // hello and answers show how far it came.
  bool transfer() {
    const int socket = server->socket();
    bool gone = false;
    while (!outgoing.empty()) {
      const ssize_t sent =
          send(socket, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) {
          continue;
        }
        gone = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      outgoing.erase(0, static_cast<std::size_t>(sent));
    }
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return !gone && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
      if (got == 0) {
        return false;
      }
      incoming.add(std::string_view(buffer, static_cast<std::size_t>(got)));
      while (std::optional<protocol::Message> message = incoming.next()) {
        if (!take(*message)) {
          return false;
        }
        if (givenUp) {
          return true;
        }
        deadline = Clock::now() + options.progressDeadline;
      }
      if (incoming.broken()) {
        return false;
      }
    }
  }

  bool take(protocol::Message& message) {
    if (message.kind == protocol::Message::Kind::kHello) {
      if (greeted) {
        return false;
      }
      if (message.version != protocol::kVersion) {
        giveUp("the server speaks protocol version " + std::to_string(message.version));
        return true;
      }
      greeted = true;
      return true;
    }
    if (!greeted || unanswered.empty()) {
      return false;
    }
    if (message.kind == protocol::Message::Kind::kStarted) {
      if (working || message.started != unanswered.front().id) {
        return false;
      }
      working = true;
      return true;
    }
    if (message.kind != protocol::Message::Kind::kReply || !working ||
        message.reply.id != unanswered.front().id) {
      return false;
    }
    const protocol::Request& request = unanswered.front();
    auto& answers = message.reply.answers;
    if (answers.size() != (request.wantsAnswers ? request.addresses.size() : 0)) {
      return false;
    }
    if (request.wantsAnswers) {
      answered[request.id] = std::move(answers);
    }
    unanswered.pop_front();
    working = false;
    return true;
  }

  // The server crashed, ran out of a limit, missed the deadline or broke the protocol: it
  // is killed, and the file it was working on, if it had started on one, is named no
  // more. Requests for answers go to a fresh server; prepared ones are dropped. The
  // first failure of a server that was preparing files ahead is put down to them (its
  // preparing thread shares its fate, and its limits): it costs no file and is not
  // counted, and the fresh server prepares nothing.
  void fail(const std::string& why = "") {
    const std::string ended = server->stop();
    const std::string how = !why.empty() ? why : !ended.empty() ? ended : "it went away";
    server.reset();
    outgoing.clear();
    incoming.clear();
    const bool whilePreparing = std::exchange(serverPreparing, false) && greeted;
    if (whilePreparing) {
      Spares& waiting = spares();
      std::lock_guard lock(waiting.mutex);
      preparingFailed(waiting);
    } else {
      ++failures;
    }
    if (!greeted) {
      giveUp("the server " + serverOf(options).string() + " did not start (" + how + ")");
      return;
    }
    greeted = false;
    if (working && !whilePreparing) {
      const std::string& file = unanswered.front().file;
      std::fprintf(stderr, "symbolizer: the server failed on %s (%s); it is left without names\n",
                   file.c_str(), how.c_str());
      failedFiles.insert(file);
    }
    working = false;
    std::erase_if(unanswered, [&](const protocol::Request& request) {
      return !request.wantsAnswers || failedFiles.contains(request.file);
    });
    if (failures >= kMaxServerFailures) {
      giveUp("its server failed " + std::to_string(failures) + " times");
      return;
    }
    for (const protocol::Request& request : unanswered) {
      outgoing += protocol::encode(request);
    }
  }

  void giveUp(const std::string& why) {
    if (!givenUp) {
      std::fprintf(stderr, "symbolizer: %s; addresses are left without names\n", why.c_str());
    }
    givenUp = true;
    working = false;
    if (server) {
      server->stop();
      server.reset();
    }
    unanswered.clear();
    outgoing.clear();
  }

  // No server started ahead after this prepares files (see fail()).
  static void preparingFailed(Spares& waiting) {
    if (!waiting.preparingFailed) {
      std::fprintf(stderr,
                   "symbolizer: the server started ahead failed while it prepared files; "
                   "they are read when asked for\n");
    }
    waiting.preparingFailed = true;
  }

  SymbolizerOptions options;
  bool tookSpare = false;
  bool serverPreparing = false;  // the current server was started ahead to prepare files
  std::optional<detail::ServerProcess> server;
  bool greeted = false;  // the current server's hello has come
  bool working = false;  // the current server has started on the first unanswered request
  int failures = 0;
  bool givenUp = false;
  std::set<std::string> failedFiles;
  // Requests sent (or queued to be sent) to the current server and not answered yet, in
  // order: the server answers them in this order.
  std::deque<protocol::Request> unanswered;
  std::string outgoing;  // bytes not written to the socket yet
  protocol::MessageReader incoming;
  std::map<std::uint64_t, std::vector<std::vector<SymbolicatedFrame>>> answered;
  std::uint64_t nextId = 1;
  Clock::time_point deadline;
};

Symbolizer::Symbolizer(const std::filesystem::path& debugRoot)
    : Symbolizer([&] {
        SymbolizerOptions options;
        options.debugRoot = debugRoot;
        return options;
      }()) {}
Symbolizer::Symbolizer(SymbolizerOptions options)
    : implementation_(std::make_unique<Implementation>(std::move(options))) {}
Symbolizer::~Symbolizer() = default;
Symbolizer::Symbolizer(Symbolizer&&) noexcept = default;
Symbolizer& Symbolizer::operator=(Symbolizer&&) noexcept = default;

void Symbolizer::startAhead(const SymbolizerOptions& options) {
  Spares& waiting = spares();
  std::lock_guard lock(waiting.mutex);
  startSpare(waiting, options, true);
}

void Symbolizer::prepareAhead(const std::vector<std::filesystem::path>& files) {
  Spares& waiting = spares();
  std::lock_guard lock(waiting.mutex);
  waiting.prepared.clear();
  waiting.preparingFailed = false;
  for (const std::filesystem::path& file : files) {
    if (waiting.prepared.size() == protocol::kMaxPreparedFiles) {
      break;
    }
    // The server works from the root directory, and lookups name files as given.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    waiting.prepared.push_back(error ? file.string() : absolute.string());
  }
  tellToPrepare(waiting);
}

std::vector<std::vector<SymbolicatedFrame>> Symbolizer::symbolicate(
    const std::vector<Module>& modules, const std::vector<std::uint64_t>& addresses) {
  Implementation& implementation = *implementation_;
  std::vector<std::vector<SymbolicatedFrame>> results(addresses.size());
  const std::vector<ModuleAddresses> groups = byModule(modules, addresses);
  std::vector<std::pair<const ModuleAddresses*, std::vector<std::uint64_t>>> asked;
  for (const ModuleAddresses& group : groups) {
    asked.emplace_back(&group, implementation.ask(group, true));
  }
  implementation.exchange(true);

  for (const auto& [group, ids] : asked) {
    for (std::size_t request = 0; request < ids.size(); ++request) {
      auto found = implementation.answered.find(ids[request]);
      if (found == implementation.answered.end()) {
        continue;  // the server failed on the file
      }
      const std::size_t first = request * kMaxAddressesPerRequest;
      for (std::size_t i = 0; i < found->second.size(); ++i) {
        const std::vector<std::size_t>& positions = group->positions[first + i];
        for (std::size_t p = 1; p < positions.size(); ++p) {
          results[positions[p]] = found->second[i];
        }
        results[positions.front()] = std::move(found->second[i]);
      }
      implementation.answered.erase(found);
    }
  }
  return results;
}

void Symbolizer::prepare(const std::vector<Module>& modules,
                         const std::vector<std::uint64_t>& addresses) {
  Implementation& implementation = *implementation_;
  for (const ModuleAddresses& group : byModule(modules, addresses)) {
    implementation.ask(group, false);
  }
  implementation.exchange(false);
}

}  // namespace talvenor::symbolication
