/*
 * Tests the loading of a crash described in JSON, and what the resulting process object then
 * answers. A document goes through load(), which yields either a process or an error with a
 * message; processOf() unwraps the first for the tests that expect success. From there the tests
 * take the task port and read memory and thread state through Mach calls, or ask the process
 * itself for symbols and local paths. A fixture compiles one ELF and one Mach-O program per suite,
 * so that mapped bytes, symbol names and image layouts can be compared with what the symbol lookup
 * reports for real files.
 */
#include "talvenor/corpse/corpse_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compiled_images.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/mach/mach.h"
#include "temp_directory.h"

namespace talvenor::corpse {
namespace {

namespace fs = std::filesystem;
using test::compiled::CompiledImage;
using test::compiled::findSymbol;

using Loaded = std::variant<std::shared_ptr<const CrashedProcess>, LoadError>;

// Records a failure and returns null instead of stopping, because a fatal gtest assertion cannot
// be used in a function that returns a value. Callers therefore need their own ASSERT_NE before
// they use the pointer. The returned shared_ptr is a copy, so the process outlives the temporary
// variant passed in.
std::shared_ptr<const CrashedProcess> processOf(const Loaded& loaded) {
  if (const auto* error = std::get_if<LoadError>(&loaded)) {
    ADD_FAILURE() << "the corpse did not load: " << error->message;
    return nullptr;
  }
  return std::get<std::shared_ptr<const CrashedProcess>>(loaded);
}

// Reads through the port table, as the extension does; absent when the read fails.
std::optional<std::vector<std::uint8_t>> readTask(mach::task_t task, std::uint64_t address,
                                                  std::size_t size) {
  // The buffer gets its full size before the call because the kernel-style read writes straight
  // into it and does not grow it.
  std::vector<std::uint8_t> out(size);
  mach::vm_size_t copied = 0;
  // The call takes its destination as an integer address, hence the pointer's trip through
  // uintptr_t.
  const auto destination =
      static_cast<mach::vm_address_t>(reinterpret_cast<std::uintptr_t>(out.data()));
  // A short copy counts as a failure as well, so a test never compares a buffer whose tail is just
  // the zeros it was created with.
  if (mach::vm_read_overwrite(task, address, size, destination, &copied) != mach::KERN_SUCCESS ||
      copied != size) {
    return std::nullopt;
  }
  return out;
}

// Lets expected bytes be written as plain integers, since a braced vector of uint8_t rejects
// non-constant ints as narrowing. The cast keeps the low eight bits, so 256 would silently become
// 0.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int value : values) {
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

// Every member present; the error cases below each change one thing.
constexpr const char* kGoodCorpse = R"({
  "corpseVersion": 1,
  "reason": {"exception": -3, "codes": [0, 18446744073709551615]},
  "images": [
    {"path": "/Applications/Demo.app/Contents/MacOS/Demo",
     "uuid": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "baseAddress": 4295016448, "size": 49152},
    {"path": "/usr/lib/libfoo.dylib", "uuid": null, "baseAddress": 8589934592, "size": 0}],
  "memory": [
    {"address": 4096, "base64": "AAECAwQ="},
    {"address": 4101, "base64": "Bgc="},
    {"address": 18446744073709551614, "base64": "/w=="},
    {"address": 8192, "base64": ""}],
  "threads": [
    {"id": 259, "name": "main",
     "state": {"pc": 18446744073709551615, "lr": 2, "fp": 3, "sp": 4},
     "exceptionState": {"far": 24, "esr": 4294967295, "exception": 1}},
    {},
    {"name": null, "exceptionState": {"far": 0, "esr": 0, "exception": 6}}],
  "symbols": [
    {"address": 4295017000, "frames": [
      {"symbol": "inlined", "symbolOffset": 0, "sourceFile": "a.c", "sourceLine": 5,
       "isInline": true},
      {"symbol": "main", "symbolOffset": 12, "isInline": false}]},
    {"address": 4295017100, "frames": []}],
  "unknownMember": {"is": "ignored"}
})";

// Each case is a small valid document with one fault put in, paired with text that the error
// message must contain. The message has to name the path to the faulty member, such as
// threads[1].state.sp, and has to stay on one line.
TEST(CorpseFileTest, RefusesFaultyDocumentsNamingTheFault) {
  // The smallest document the cases start from. It must itself be acceptable, or a case could fail
  // to load for a reason other than its own fault. The spacing and commas matter, because the
  // cases search for pieces of this text literally.
  const std::string minimal =
      R"("corpseVersion": 1, "reason": {"exception": 1, "codes": []}, "images": [], )"
      R"("memory": [], "threads": [])";
  // Adds a member at the end, for the optional ones the minimal document leaves out, such as
  // sysroot and symbols.
  const auto with = [&](const std::string& extra) { return "{" + minimal + ", " + extra + "}"; };
  // Swaps one piece of the minimal document for another; an empty replacement removes the member.
  // When removing, the piece must include its trailing comma, or the result is broken JSON and
  // reports a different error.
  const auto without = [&](const std::string& member, const std::string& replacement) {
    std::string document = "{" + minimal + "}";
    const auto at = document.find(member);
    // If the piece is not found, at is npos and replace() throws std::out_of_range, so a misspelt
    // piece fails the test instead of leaving the document unchanged.
    return document.replace(at, member.size(), replacement);
  };
  // The message is matched as a substring, so a case may give just the beginning of the expected
  // text.
  struct Case {
    std::string document;
    std::string message;
  };
  // Numeric cases sit just past a limit: 18446744073709551616 is 2^64, 4294967297 is 2^32 + 1 and
  // would become 1 if cut to 32 bits, and -2147483649 is one below the smallest int32. An image at
  // 2^64 - 1 with size 2 would wrap round to address 1. In "AB==" the B stands for 000001, whose
  // low four bits belong to no byte and must be zero. Where a list has two entries, the first is
  // good, which shows that the index in the message is the faulty one's.
  const std::vector<Case> cases = {
      {R"({"corpseVersion": 1, "reason": {"exception": 1, "codes": [1,)",
       "the corpse is not valid JSON"},
      {"", "the corpse is not valid JSON"},
      {"[1, 2]", "the corpse: expected an object, found an array"},
      {without(R"("corpseVersion": 1)", R"("corpseVersion": 2)"),
       "corpseVersion: unsupported version 2"},
      {without(R"("corpseVersion": 1)", R"("corpseVersion": "1")"),
       "corpseVersion: expected an integer, found a string"},
      {without(R"("corpseVersion": 1, )", ""), "corpseVersion: required member is missing"},
      {without(R"("codes": [])", R"("codes": [1, -24])"),
       "reason.codes[1]: expected an unsigned 64-bit integer, found the negative number -24"},
      {without(R"("codes": [])", R"("codes": [1.5])"),
       "reason.codes[0]: expected an unsigned 64-bit integer, found a number with a fraction"},
      {without(R"("codes": [])", R"("codes": [18446744073709551616])"),
       "the corpse is not valid JSON"},
      {without(R"("codes": [])", R"("codes": {})"),
       "reason.codes: expected an array, found an object"},
      {without(R"("exception": 1)", R"("exception": 4294967297)"),
       "reason.exception: expected a signed 32-bit integer, found 4294967297 (out of range)"},
      {without(R"("exception": 1)", R"("exception": -2147483649)"),
       "reason.exception: expected a signed 32-bit integer, found -2147483649 (out of range)"},
      {without(R"("exception": 1)", R"("exception": 1e3)"),
       "reason.exception: expected a signed 32-bit integer, found a number with a fraction"},
      {without(R"("reason": {"exception": 1, "codes": []}, )", ""),
       "reason: required member is missing"},
      {without(R"("images": [])", R"("images": [{"path": "/a", "baseAddress": -4096, "size": 1}])"),
       "images[0].baseAddress: expected an unsigned 64-bit integer, found the negative number"},
      {without(R"("images": [])", R"("images": [{"baseAddress": 1, "size": 1}])"),
       "images[0].path: required member is missing"},
      {without(R"("images": [])",
               R"("images": [{"path": "/a\u0000/b", "baseAddress": 1, "size": 1}])"),
       "images[0].path: a path may not contain a NUL character"},
      {without(R"("images": [])",
               R"("images": [{"path": "/a", "uuid": "xyz", "baseAddress": 1, "size": 1}])"),
       "images[0].uuid: \"xyz\" is not a UUID"},
      // The text is quoted with its escapes, so a line break in it stays out of the message.
      {without(R"("images": [])",
               R"("images": [{"path": "/a", "uuid": "x\ny", "baseAddress": 1, "size": 1}])"),
       "images[0].uuid: \"x\\ny\" is not a UUID"},
      {without(R"("images": [])",
               R"("images": [{"path": "/a", "baseAddress": 18446744073709551615, "size": 2}])"),
       "images[0]: baseAddress + size passes the end of the address space"},
      {without(R"("memory": [])", R"("memory": [{"address": -1, "base64": ""}])"),
       "memory[0].address: expected an unsigned 64-bit integer, found the negative number -1"},
      {without(R"("memory": [])", R"("memory": [{"address": 1, "base64": "AAEC", "x": 1},)"
                                  R"( {"address": 1, "base64": "AAE"}])"),
       "memory[1].base64: invalid base64: length 3 is not a multiple of 4"},
      {without(R"("memory": [])", R"("memory": [{"address": 1, "base64": "AA!C"}])"),
       "memory[0].base64: invalid base64: unexpected character at offset 2"},
      {without(R"("memory": [])", R"("memory": [{"address": 1, "base64": "AA==AAAA"}])"),
       "memory[0].base64: invalid base64: padding at offset 2 before the end"},
      {without(R"("memory": [])", R"("memory": [{"address": 1, "base64": "AB=="}])"),
       "memory[0].base64: invalid base64: non-zero bits before the padding"},
      {without(R"("memory": [])", R"("memory": [{"address": 1, "base64": "AA AA"}])"),
       "memory[0].base64: invalid base64"},
      {without(R"("memory": [])",
               R"("memory": [{"address": 18446744073709551615, "base64": "AAA="}])"),
       "memory[0]: the region's 2 bytes run past the end of the address space"},
      {without(R"("threads": [])", R"("threads": [{"state": "running"}])"),
       "threads[0].state: expected an object, found a string"},
      {without(R"("threads": [])", R"("threads": [{}, {"state": {"pc": 1, "lr": 2, "fp": 3}}])"),
       "threads[1].state.sp: required member is missing"},
      {without(R"("threads": [])",
               R"("threads": [{"exceptionState": {"far": 1, "esr": 4294967296, "exception": 1}}])"),
       "threads[0].exceptionState.esr: expected an unsigned 32-bit integer, found 4294967296"},
      {without(R"("threads": [])",
               R"("threads": [{"exceptionState": {"far": 1, "esr": 0, "exception": -1}}])"),
       "threads[0].exceptionState.exception: expected an unsigned 32-bit integer, found the "
       "negative number -1"},
      {without(R"("threads": [])", R"("threads": [{"id": "259"}])"),
       "threads[0].id: expected an unsigned 64-bit integer, found a string"},
      {without(R"("threads": [])", R"("threads": {})"),
       "threads: expected an array, found an object"},
      {with(R"("sysroot": 7)"), "sysroot: expected a string, found an integer"},
      {with(R"("symbols": [{"address": 1, "frames": [{"symbol": "f", "symbolOffset": 0,)"
            R"( "isInline": "no"}]}])"),
       "symbols[0].frames[0].isInline: expected a boolean, found a string"},
      {with(R"("symbols": [{"address": 1, "frames": [{"symbol": "f", "symbolOffset": 0,)"
            R"( "sourceLine": 2.5, "isInline": false}]}])"),
       "symbols[0].frames[0].sourceLine: expected a signed 64-bit integer, found a number"},
      {with(R"("symbols": [{"address": 1, "frames": []}, {"address": 1, "frames": []}])"),
       "symbols[1].address: 1 is listed twice"},
      {with(R"("symbols": [{"address": 1}])"), "symbols[0].frames: required member is missing"},
  };
  for (const Case& fault : cases) {
    SCOPED_TRACE(fault.document);
    // These documents are passed as text, so the folder given beside them need not exist.
    const Loaded loaded = load(fault.document, "/nonexistent");
    const auto* error = std::get_if<LoadError>(&loaded);
    // Fatal, because the lines below dereference error; a document that loads by mistake ends the
    // test here, with its text shown by the trace.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find(fault.message), std::string::npos) << error->message;
    EXPECT_EQ(error->message.find('\n'), std::string::npos) << error->message;
  }
}

// Three kinds of path that cannot be read as a corpse: one that does not exist, a directory, and a
// FIFO. All must give the same message with the path in it.
TEST(CorpseFileTest, RefusesUnreadableFiles) {
  test::TemporaryDirectory directory;
  // A FIFO with no writer would block a reader that waited for one.
  const fs::path fifo = directory.path() / "fifo.json";
  // Owner read and write permission, so that the refusal comes from the kind of file and not from
  // its mode.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {directory.path() / "missing.json", directory.path(), fifo}) {
    SCOPED_TRACE(path);
    const Loaded loaded = load(path);
    const auto* error = std::get_if<LoadError>(&loaded);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find("cannot read the corpse file " + path.string()),
              std::string::npos)
        << error->message;
  }
}

// Loads the full document from disk and compares what the process offers with the members written
// there, including the null, empty and omitted ones.
TEST(CorpseFileTest, OffersWhatTheDocumentHolds) {
  test::TemporaryDirectory directory;
  const fs::path file = directory.path() / "crash.corpse";
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before load() opens it.
  std::ofstream(file) << kGoodCorpse;
  const auto process = processOf(load(file));
  ASSERT_NE(process, nullptr);

  EXPECT_EQ(process->reason().exception, -3);
  // The second code is the largest 64-bit value, which would be lost if numbers passed through a
  // double or a signed integer.
  EXPECT_EQ(process->reason().codes, (std::vector<std::uint64_t>{0, UINT64_MAX}));

  const auto images = process->binaryImages();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].path, "/Applications/Demo.app/Contents/MacOS/Demo");
  // The document spells the UUID in lower case and this line in upper case, so the comparison is
  // between parsed values, not text.
  EXPECT_EQ(images[0].uuid, UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(images[0].baseAddress, 4295016448u);
  EXPECT_EQ(images[0].size, 49152u);
  // A null uuid in the document reads as no UUID, and a size of 0 is accepted as it stands.
  EXPECT_EQ(images[1].uuid, std::nullopt);
  EXPECT_EQ(images[1].size, 0u);

  // Adjacent regions read as one; the region at the top of the address space is whole.
  const mach::task_t task = process->corpsePort();
  // The first region decodes to five bytes at 4096 to 4100 and the second to two at 4101 and 4102,
  // so a read of seven crosses the seam between them.
  EXPECT_EQ(readTask(task, 4096, 7), bytes({0, 1, 2, 3, 4, 6, 7}));
  EXPECT_EQ(readTask(task, UINT64_MAX - 1, 1), bytes({0xFF}));
  // The eighth byte would be at 4103, which no region holds, and one missing byte makes the whole
  // read fail.
  EXPECT_EQ(readTask(task, 4096, 8), std::nullopt);
  // The entry at 8192 has empty base64, so it is accepted but maps nothing.
  EXPECT_EQ(readTask(task, 8192, 1), std::nullopt);

  // Symbols are answered from the table alone, in the order asked.
  const auto frames = process->symbolicateAddresses({4295017100, 4295017000, 4295017001});
  ASSERT_EQ(frames.size(), 3u);
  // 4295017100 is in the table with no frames, while 4295017001 is not in it, being one past a
  // listed address. Both give an empty list: the lookup needs an exact match and does not fall
  // back to the nearest lower entry.
  EXPECT_TRUE(frames[0].empty());
  ASSERT_EQ(frames[1].size(), 2u);
  // Frames keep the document's order, with the inlined one before the function that contains it.
  EXPECT_EQ(frames[1][0].symbol, "inlined");
  EXPECT_EQ(frames[1][0].sourceFile, "a.c");
  EXPECT_EQ(frames[1][0].sourceLine, 5);
  EXPECT_TRUE(frames[1][0].isInline);
  EXPECT_EQ(frames[1][1].symbol, "main");
  EXPECT_EQ(frames[1][1].symbolOffset, 12u);
  EXPECT_EQ(frames[1][1].sourceFile, std::nullopt);
  EXPECT_EQ(frames[1][1].sourceLine, std::nullopt);
  EXPECT_FALSE(frames[1][1].isInline);
  EXPECT_TRUE(frames[2].empty());

  // Without a sysroot no path of the crashed process is on this machine.
  const fs::path local = process->localPath("/Applications/Demo.app");
  EXPECT_FALSE(fs::exists(local)) << local;
  // The path must not be handed back unchanged either, because it could exist on the machine that
  // runs the test and would then be taken for the crashed process's file.
  EXPECT_NE(local, fs::path("/Applications/Demo.app"));
}

// Checks that a thread query succeeds exactly when the document gave the matching member. The
// first thread has them all, the second is an empty object, and the third has an exception state
// and a null name.
TEST(CorpseFileTest, ThreadsAnswerOnlyWhatTheyHold) {
  const auto process = processOf(load(std::string_view(kGoodCorpse), "/nonexistent"));
  ASSERT_NE(process, nullptr);
  mach::thread_act_array_t threads = nullptr;
  mach::mach_msg_type_number_t count = 0;
  ASSERT_EQ(mach::task_threads(process->corpsePort(), &threads, &count), mach::KERN_SUCCESS);
  ASSERT_EQ(count, 3u);

  // An absent value means that the matching Mach call must fail for that thread.
  struct Expected {
    std::optional<std::uint64_t> pc;
    std::optional<std::uint32_t> exception;
    std::optional<std::uint64_t> id;
    std::optional<std::string> name;
  };
  const std::array<Expected, 3> expected{{{UINT64_MAX, 1, 259, "main"},
                                          {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                          {std::nullopt, 6, std::nullopt, std::nullopt}}};
  for (std::size_t index = 0; index < count; ++index) {
    SCOPED_TRACE(index);
    // Copies a field out of a buffer of 32-bit words at a byte offset. The cast to std::byte comes
    // before the addition so that the offset is not scaled by four, and memcpy avoids reading a
    // 64-bit value through a pointer of the wrong type. The last argument just supplies the type;
    // its value is overwritten.
    const auto at = [](const auto& buffer, std::size_t offset, auto value) {
      std::memcpy(&value, reinterpret_cast<const std::byte*>(buffer.data()) + offset, sizeof value);
      return value;
    };
    std::array<mach::natural_t, mach::ARM_THREAD_STATE64_COUNT> state{};
    // The count goes in as the buffer's capacity in 32-bit words and comes back as what was
    // filled, so it is set again before each of the calls that share it.
    mach::mach_msg_type_number_t size = mach::ARM_THREAD_STATE64_COUNT;
    const bool hasState = mach::thread_get_state(threads[index], mach::ARM_THREAD_STATE64,
                                                 state.data(), &size) == mach::KERN_SUCCESS;
    EXPECT_EQ(hasState, expected[index].pc.has_value());
    if (hasState) {
      // Comparing a plain value with an optional holds only if the optional has a value and it is
      // equal. For the first thread the pc is the largest 64-bit number, so all eight bytes have
      // to survive.
      EXPECT_EQ(at(state, mach::layout::kThreadStatePc, std::uint64_t{}), expected[index].pc);
      EXPECT_EQ(at(state, mach::layout::kThreadStateLr, std::uint64_t{}), 2u);
      EXPECT_EQ(at(state, mach::layout::kThreadStateFp, std::uint64_t{}), 3u);
      EXPECT_EQ(at(state, mach::layout::kThreadStateSp, std::uint64_t{}), 4u);
    }

    std::array<mach::natural_t, mach::ARM_EXCEPTION_STATE64_COUNT> exception{};
    size = mach::ARM_EXCEPTION_STATE64_COUNT;
    const bool hasException = mach::thread_get_state(threads[index], mach::ARM_EXCEPTION_STATE64,
                                                     exception.data(), &size) == mach::KERN_SUCCESS;
    EXPECT_EQ(hasException, expected[index].exception.has_value());
    if (hasException) {
      EXPECT_EQ(at(exception, mach::layout::kExceptionStateException, std::uint32_t{}),
                expected[index].exception);
    }
    // Just the first thread has a fault address and syndrome that differ from zero. The third
    // thread's are both 0, which the zero-initialised buffer would show anyway.
    if (index == 0) {
      EXPECT_EQ(at(exception, mach::layout::kExceptionStateFar, std::uint64_t{}), 24u);
      EXPECT_EQ(at(exception, mach::layout::kExceptionStateEsr, std::uint32_t{}), UINT32_MAX);
    }

    std::array<mach::integer_t, mach::THREAD_IDENTIFIER_INFO_COUNT> identifier{};
    size = mach::THREAD_IDENTIFIER_INFO_COUNT;
    const bool hasId = mach::thread_info(threads[index], mach::THREAD_IDENTIFIER_INFO,
                                         identifier.data(), &size) == mach::KERN_SUCCESS;
    EXPECT_EQ(hasId, expected[index].id.has_value());
    if (hasId) {
      EXPECT_EQ(at(identifier, mach::layout::kIdentifierInfoThreadId, std::uint64_t{}),
                expected[index].id);
    }

    std::array<mach::integer_t, mach::THREAD_EXTENDED_INFO_COUNT> extended{};
    size = mach::THREAD_EXTENDED_INFO_COUNT;
    const bool hasName = mach::thread_info(threads[index], mach::THREAD_EXTENDED_INFO,
                                           extended.data(), &size) == mach::KERN_SUCCESS;
    EXPECT_EQ(hasName, expected[index].name.has_value());
    if (hasName) {
      // The name is read as a C string up to its NUL, starting at a byte offset into the integer
      // buffer.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(extended.data()) +
                            mach::layout::kExtendedInfoName),
                expected[index].name);
    }
    // task_threads gives the caller a reference to each thread port, so each one is given back
    // once its checks are done.
    mach::mach_port_deallocate(mach::mach_task_self_, threads[index]);
  }
  // The array itself was also allocated for the caller. Its size is passed in bytes, with four per
  // port name, so 12 for the three threads here.
  mach::vm_deallocate(mach::mach_task_self_,
                      static_cast<mach::vm_address_t>(reinterpret_cast<std::uintptr_t>(threads)),
                      count * 4ULL);
}

// The port must stop working when the last owner lets go of the process. The read before the reset
// shows that the port and address were good, so the later error can be put down to the release.
TEST(CorpseFileTest, TheTaskPortLivesAsLongAsTheProcess) {
  auto process = processOf(load(std::string_view(kGoodCorpse), "/nonexistent"));
  ASSERT_NE(process, nullptr);
  const mach::task_t task = process->corpsePort();
  // A weak pointer watches without owning. If something else still held the process, expired()
  // would be false and the test would stop before blaming the port.
  const std::weak_ptr<const CrashedProcess> watch = process;
  ASSERT_TRUE(readTask(task, 4096, 1));
  process.reset();
  ASSERT_TRUE(watch.expired());
  mach::vm_size_t copied = 0;
  std::uint8_t byte = 0;
  // Calls the read directly instead of through readTask, which turns every failure into nullopt.
  // Here the exact code matters: the name itself must be invalid, not merely the address.
  EXPECT_EQ(mach::vm_read_overwrite(
                task, 4096, 1,
                static_cast<mach::vm_address_t>(reinterpret_cast<std::uintptr_t>(&byte)), &copied),
            mach::KERN_INVALID_NAME);
}

// Images compiled at test time and laid out in a sysroot beside the corpse:
//   <corpse folder>/root/usr/bin/demo       an ELF executable (not position-independent,
//                                           so its link address is not 0)
//   <corpse folder>/root/usr/lib/notes.txt  a file that is no image
//   <corpse folder>/root/usr/lib/outside    a link to a folder outside the sysroot
//   <corpse folder>/outside/demo            a copy of the executable outside the sysroot
// The sources hold a marker in read-only data, initialised data and zero-filled data, so
// that the task's bytes can be checked at the addresses llvm-nm gives.
constexpr const char* kElfSource =
    "extern const char __executable_start[];\n"
    "const unsigned char corpse_marker[8] = {0xC0, 0x4B, 0x5E, 0xD1, 0x11, 0x22, 0x33, 0x44};\n"
    "unsigned char corpse_data[4] = {9, 8, 7, 6};\n"
    "unsigned char corpse_zeros[4096];\n"
    "int corpse_function(int x) { return x * 5 + corpse_zeros[x] + corpse_marker[x]; }\n"
    "int main(void) { return corpse_function(corpse_data[0] + __executable_start[0]); }\n";

constexpr const char* kMachOSource =
    "const unsigned char corpse_marker[8] = {0xC0, 0x4B, 0x5E, 0xD1, 0x11, 0x22, 0x33, 0x44};\n"
    "unsigned char corpse_data[4] = {9, 8, 7, 6};\n"
    "unsigned char corpse_zeros[4096];\n"
    "int main(void) { return corpse_data[0] + corpse_zeros[1] + corpse_marker[2]; }\n";

// Load addresses chosen by the test, distinct from each other and aligned to 64 KiB, which is a
// multiple of the page sizes in common use. They stand in for the addresses a loader would pick at
// run time.
constexpr std::uint64_t kElfBase = 0x7F5500000000;
constexpr std::uint64_t kMachOBase = 0x104560000;

// Holds the two compiled programs for the whole suite, since compiling is slow and the tests do
// not modify the results: they copy the files into folders of their own or patch bytes in memory.
// Each test must look at skipReason and failure before it uses an image's file.
class CorpseImagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = std::make_unique<test::TemporaryDirectory>();
    const fs::path build = directory_->path() / "build";
    // The debug information from -g is what lets the ELF test expect a source file and line. That
    // line is 5, the position of corpse_function in kElfSource, so adding a line above it there
    // changes the expected number.
    elf_ = test::compiled::compileElf(build, "corpse.c", kElfSource, "-O0 -g -no-pie", "demo");
    machO_ = test::compiled::compileArm64MachO(build, "app.c", kMachOSource, "App");
  }
  static void TearDownTestSuite() { directory_.reset(); }

  // Returns the whole file unconverted. A file that cannot be opened gives an empty vector and no
  // failure of its own.
  static std::vector<std::uint8_t> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Where llvm-nm places a symbol once the image is loaded at `base`.
  static std::uint64_t loadedAddress(const fs::path& file, const std::string& symbol,
                                     const std::string& linkSymbol, std::uint64_t base) {
    const auto found = findSymbol(file, symbol);
    const auto link = findSymbol(file, linkSymbol);
    // Not fatal, because the function returns a value; a missing symbol records the failure and
    // gives address 0.
    EXPECT_TRUE(found && link) << symbol << " or " << linkSymbol << " missing in " << file;
    // The link symbol marks the start of the image, so the difference is the symbol's offset in
    // it. If the image were linked at 0x400000 and the symbol at 0x402010, the offset 0x2010 would
    // give 0x7F5500002010 for kElfBase.
    return found && link ? base + (found->value - link->value) : 0;
  }

  static std::unique_ptr<test::TemporaryDirectory> directory_;
  static CompiledImage elf_;
  static CompiledImage machO_;
};

std::unique_ptr<test::TemporaryDirectory> CorpseImagesTest::directory_;
CompiledImage CorpseImagesTest::elf_;
CompiledImage CorpseImagesTest::machO_;

// Checks which image files reach the task's memory, that memory entries win over file contents,
// and that neither paths with dot-dot nor symbolic links lead out of the sysroot.
TEST_F(CorpseImagesTest, MapsElfImagesFromTheSysrootUnderTheMemoryEntries) {
  if (!elf_.skipReason.empty()) {
    GTEST_SKIP() << elf_.skipReason;
  }
  ASSERT_TRUE(elf_.failure.empty()) << elf_.failure;
  test::TemporaryDirectory folder;
  const fs::path root = folder.path() / "root";
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "usr/lib");
  fs::create_directories(folder.path() / "outside");
  fs::copy_file(elf_.file, root / "usr/bin/demo");
  fs::copy_file(elf_.file, folder.path() / "outside/demo");
  fs::create_directory_symlink(folder.path() / "outside", root / "usr/lib/outside");
  std::ofstream(root / "usr/lib/notes.txt") << "not an image\n";

  // Offsets are the same wherever the image is loaded, so another base gives the address of a
  // symbol in the copy outside the sysroot.
  const auto at = [&](const std::string& symbol, std::uint64_t base = kElfBase) {
    return loadedAddress(elf_.file, symbol, "__executable_start", base);
  };
  // Needed before the document is built, because the memory entry is placed two bytes into the
  // marker.
  const std::uint64_t marker = at("corpse_marker");
  // The sysroot is the relative path "root", which is resolved against the folder of the corpse
  // file, so this document has to be loaded from disk. The demo image has size 0 and must still be
  // mapped from its file. The last two images lie at 2^40 and 2^41, far from the others, so that a
  // wrong mapping shows up at its own base.
  const std::string document =
      R"({"corpseVersion": 1, "sysroot": "root", "reason": {"exception": 1, "codes": []},)"
      R"( "images": [)"
      R"({"path": "/usr/bin/demo", "baseAddress": )" +
      std::to_string(kElfBase) +
      R"(, "size": 0},)"
      R"({"path": "/usr/lib/notes.txt", "baseAddress": 4096, "size": 4096},)"
      R"({"path": "/usr/lib/missing.so", "baseAddress": 65536, "size": 4096},)"
      R"({"path": "/usr/lib/outside/demo", "baseAddress": 1099511627776, "size": 65536},)"
      R"({"path": "/../outside/demo", "baseAddress": 2199023255552, "size": 65536}],)"
      R"( "memory": [{"address": )" +
      std::to_string(marker + 2) + R"(, "base64": "qrs="}], "threads": []})";
  const fs::path file = folder.path() / "crash.corpse";
  std::ofstream(file) << document;
  auto process = processOf(load(file));
  ASSERT_NE(process, nullptr);
  const mach::task_t task = process->corpsePort();

  const std::vector<std::uint8_t> contents = fileBytes(elf_.file);
  // The first 64 bytes are the ELF header, which the first loaded segment places at the base
  // address.
  EXPECT_EQ(readTask(task, kElfBase, 64),
            std::vector<std::uint8_t>(contents.begin(), contents.begin() + 64));
  // The base64 "qrs=" decodes to AA BB, which replaces the file's 5E D1 at offsets 2 and 3. The
  // bytes on both sides still come from the file, so one read draws on both sources.
  EXPECT_EQ(readTask(task, marker, 8), bytes({0xC0, 0x4B, 0xAA, 0xBB, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(readTask(task, at("corpse_data"), 4), bytes({9, 8, 7, 6}));
  // Zero-filled data takes up no bytes in the file, so this read succeeds only if the segment's
  // memory size is honoured as well as its file size.
  EXPECT_EQ(readTask(task, at("corpse_zeros"), 4096), std::vector<std::uint8_t>(4096, 0));

  // Neither what is no image, nor what is missing, nor what lies outside the sysroot.
  for (std::uint64_t base : {4096ULL, 65536ULL, 1ULL << 40, 2ULL << 40}) {
    SCOPED_TRACE(base);
    // One byte is enough: had either outside copy been mapped, its ELF header would be readable at
    // its base.
    EXPECT_EQ(readTask(task, base, 1), std::nullopt);
  }
  EXPECT_EQ(process->localPath("/usr/bin/demo"), root / "usr/bin/demo");
  for (const char* outside : {"/../outside/demo", "/usr/lib/outside/demo", "/usr/../../outside"}) {
    SCOPED_TRACE(outside);
    // Joined plainly to the sysroot, each of these would reach the outside folder that was created
    // above, so a result that does not exist shows that the path was not followed.
    EXPECT_FALSE(fs::exists(process->localPath(outside)));
  }

  // Without a symbol table in the corpse, the image file under the sysroot names the code.
  const std::uint64_t function = at("corpse_function");
  const auto frames =
      process->symbolicateAddresses({function + 3, at("corpse_function", 1ULL << 40)});
  // One list per address asked, even for an address that cannot be named.
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[0].size(), 1u);
  EXPECT_EQ(frames[0][0].symbol, "corpse_function");
  // Three bytes into the function, so the answer must search for the enclosing symbol, unlike the
  // exact match used for a symbol table in the corpse.
  EXPECT_EQ(frames[0][0].symbolOffset, 3u);
  EXPECT_EQ(frames[0][0].sourceFile, (elf_.file.parent_path() / "corpse.c").string());
  EXPECT_EQ(frames[0][0].sourceLine, 5);
  EXPECT_TRUE(frames[1].empty()) << "the image outside the sysroot was symbolicated";
}

// Does for a Mach-O program what the ELF test does for its format. The slide is the base address
// minus the link address: for an image linked at 0x100000000, kMachOBase would give 0x4560000.
TEST_F(CorpseImagesTest, MapsMachOImagesAtTheirSlide) {
  if (!machO_.skipReason.empty()) {
    GTEST_SKIP() << machO_.skipReason;
  }
  ASSERT_TRUE(machO_.failure.empty()) << machO_.failure;
  test::TemporaryDirectory folder;
  const fs::path executable = folder.path() / "sysroot/Applications/App.app/Contents/MacOS/App";
  fs::create_directories(executable.parent_path());
  fs::copy_file(machO_.file, executable);
  const auto at = [&](const std::string& symbol) {
    // __mh_execute_header is the linker's symbol for the start of the image, the counterpart of
    // __executable_start in the ELF case.
    return loadedAddress(machO_.file, symbol, "__mh_execute_header", kMachOBase);
  };
  const std::string document =
      R"({"corpseVersion": 1, "sysroot": ")" + (folder.path() / "sysroot").string() +
      R"(", "reason": {"exception": 1, "codes": []}, "images": [)"
      R"({"path": "/Applications/App.app/Contents/MacOS/App", "baseAddress": )" +
      std::to_string(kMachOBase) + R"(, "size": 65536}], "memory": [], "threads": []})";
  // The sysroot is absolute here, so the document can be loaded as text beside a folder that does
  // not exist.
  auto process = processOf(load(document, "/nonexistent"));
  ASSERT_NE(process, nullptr);
  const mach::task_t task = process->corpsePort();

  // The 64-bit Mach-O magic 0xFEEDFACF as it lies in memory, lowest byte first.
  EXPECT_EQ(readTask(task, kMachOBase, 4), bytes({0xCF, 0xFA, 0xED, 0xFE}));
  EXPECT_EQ(readTask(task, at("_corpse_marker"), 8),
            bytes({0xC0, 0x4B, 0x5E, 0xD1, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(readTask(task, at("_corpse_data"), 4), bytes({9, 8, 7, 6}));
  EXPECT_EQ(readTask(task, at("_corpse_zeros"), 4096), std::vector<std::uint8_t>(4096, 0));

  // Named from the symbol table: C names lose the underscore Mach-O puts before them.
  const auto frames = process->symbolicateAddresses({at("_main") + 4});
  ASSERT_EQ(frames[0].size(), 1u);
  EXPECT_EQ(frames[0][0].symbol, "main");
  EXPECT_EQ(frames[0][0].symbolOffset, 4u);
  EXPECT_EQ(frames[0][0].sourceFile, std::nullopt);
}

// The layout reader on the compiled files, whole and with one fault each.
TEST_F(CorpseImagesTest, ReadsLayoutsAndRefusesFilesThatDoNotHoldTogether) {
  if (!elf_.skipReason.empty()) {
    GTEST_SKIP() << elf_.skipReason;
  }
  ASSERT_TRUE(elf_.failure.empty()) << elf_.failure;
  const auto toBytes = [](const std::vector<std::uint8_t>& in) {
    std::vector<std::byte> out(in.size());
    std::memcpy(out.data(), in.data(), in.size());
    return out;
  };
  // Writes a number lowest byte first, as both formats store it here: 0x0102 with width 2 becomes
  // 02 01. at() throws if a patch would land outside the file.
  const auto put = [](std::vector<std::byte>& file, std::size_t offset, std::uint64_t value,
                      std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      file.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
    }
  };
  // The inverse of put: it starts at the highest byte and shifts the rest in below it, so the
  // bytes 38 00 give 56. The loop tests i before lowering it, which lets an unsigned index run
  // down to 0.
  const auto get = [](const std::vector<std::byte>& file, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
      value = (value << 8) | std::to_integer<std::uint64_t>(file.at(offset + i));
    }
    return value;
  };

  const std::vector<std::byte> elf = toBytes(fileBytes(elf_.file));
  const auto layout = readImageLayout(elf);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->format, ImageLayout::Format::elf);
  EXPECT_EQ(layout->linkAddress, findSymbol(elf_.file, "__executable_start")->value);
  // Reading by path and reading from bytes must agree; the number of segments serves as the check.
  EXPECT_EQ(readImageLayout(elf_.file)->segments.size(), layout->segments.size());

  // The first PT_LOAD's header, as the ELF header places it.
  const std::size_t table = get(elf, 32, 8);
  std::size_t firstLoad = table;
  // A program header begins with its type, and 1 is PT_LOAD. The step from one to the next is the
  // entry size stored at offset 54 of the ELF header.
  while (get(elf, firstLoad, 4) != 1) {
    firstLoad += get(elf, 54, 2);
  }
  // One overwrite: width bytes at offset in the file are replaced by value. The first member
  // appears in the trace when the case fails.
  struct Patch {
    const char* what;
    std::size_t offset;
    std::uint64_t value;
    std::size_t width;
  };
  // In a program header, the file offset is at 8, the file size at 32 and the memory size at 40. A
  // table starting 8 bytes before the end of the file has no room for one 56-byte entry. The file
  // size is set to the memory size plus one, and the last patch asks for one byte more than 1 GiB.
  const std::vector<Patch> patches = {
      {"32-bit class", 4, 1, 1},
      {"big-endian", 5, 2, 1},
      {"PN_XNUM program headers", 56, 0xFFFF, 2},
      {"program headers past the end", 32, elf.size() - 8, 8},
      {"more file bytes than memory", firstLoad + 32, get(elf, firstLoad + 40, 8) + 1, 8},
      {"file bytes past the end", firstLoad + 8, elf.size(), 8},
      {"more than 1 GiB of memory", firstLoad + 40, (1ULL << 30) + 1, 8},
  };
  for (const Patch& patch : patches) {
    SCOPED_TRACE(patch.what);
    // A fresh copy for each patch, so that a refusal comes from that fault alone.
    std::vector<std::byte> faulty = elf;
    put(faulty, patch.offset, patch.value, patch.width);
    EXPECT_FALSE(readImageLayout(faulty).has_value());
  }
  // A hundred bytes hold the 64-byte ELF header, but with the table right after it just 36 of the
  // first program header's 56 bytes.
  EXPECT_FALSE(readImageLayout(std::span(elf).first(100)).has_value());

  // A plain return and not a skip, because the ELF half has already been checked and its result
  // should stand.
  if (!machO_.failure.empty() || !machO_.skipReason.empty()) {
    return;  // the Mach-O cases need the arm64 image
  }
  const std::vector<std::byte> machO = toBytes(fileBytes(machO_.file));
  const auto machOLayout = readImageLayout(machO);
  ASSERT_TRUE(machOLayout.has_value());
  EXPECT_EQ(machOLayout->format, ImageLayout::Format::machO);
  EXPECT_EQ(machOLayout->linkAddress, findSymbol(machO_.file, "__mh_execute_header")->value);
  for (const auto& segment : machOLayout->segments) {
    // __PAGEZERO reserves the addresses from 0 upward and has no contents, so the layout must
    // leave it out.
    EXPECT_NE(segment.address, 0u) << "__PAGEZERO was kept";
  }
  // The Mach-O header is 32 bytes, with the number of commands at 16 and their total size at 20.
  // The first command's own size is at 36, and 4 is less than the 8 bytes that a command's type
  // and size take. A total equal to the file's length passes the end once the header is added, and
  // one command too many runs out of the declared total.
  const std::vector<Patch> machOPatches = {
      {"byte-swapped magic", 0, 0xCFFAEDFE, 4},
      {"32-bit magic", 0, 0xFEEDFACE, 4},
      {"a command of size 4", 36, 4, 4},
      {"commands past the end", 20, machO.size(), 4},
      {"one command too many", 16, get(machO, 16, 4) + 1, 4},
  };
  for (const Patch& patch : machOPatches) {
    SCOPED_TRACE(patch.what);
    std::vector<std::byte> faulty = machO;
    put(faulty, patch.offset, patch.value, patch.width);
    EXPECT_FALSE(readImageLayout(faulty).has_value());
  }
}

}  // namespace
}  // namespace talvenor::corpse
