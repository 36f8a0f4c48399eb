#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::corpse {

// A crashed process saved to a file: its reason, images, memory, threads and,
// optionally, the symbols of its code addresses. The document:
//
//   { "corpseVersion": 1,
//     "sysroot": "root",                      // optional, relative to the corpse file
//     "reason":  {"exception": 1, "codes": [1, 24]},
//     "images":  [{"path": "/Applications/Demo.app/Contents/MacOS/Demo", "uuid": "...",
//                  "baseAddress": 4295016448, "size": 49152}],
//     "memory":  [{"address": 6171918336, "base64": "..."}],
//     "threads": [{"id": 259, "name": "main",
//                  "state": {"pc": 1, "lr": 2, "fp": 3, "sp": 4},
//                  "exceptionState": {"far": 24, "esr": 0, "exception": 1}}],
//     "symbols": [{"address": 1, "frames": [{"symbol": "main", "symbolOffset": 12,
//                  "sourceFile": "main.c", "sourceLine": 5, "isInline": false}]}] }
//
// Reading rules. "corpseVersion" must be 1. Addresses, sizes, codes, registers, thread
// ids and "symbolOffset" are JSON integers over the whole unsigned 64-bit range;
// "exception" of the reason is a signed 32-bit integer, "esr" and "exception" of an
// exception state are unsigned 32-bit, "sourceLine" is signed 64-bit. A fraction, an
// exponent or a number out of range is refused, never rounded. Optional members:
// "sysroot", "uuid" (8-4-4-4-12 hexadecimal), "id", "name", "state", "exceptionState",
// "symbols", and "sourceFile" and "sourceLine" in frames; null stands for an absent
// optional member. Members not listed here are ignored. "base64" is standard base64 with
// its padding required and nothing else inside (no white space). A memory entry, or an
// image's baseAddress + size, may not run past the end of the address space; an address
// is listed at most once in "symbols"; paths may not hold NUL characters. Documents
// larger than kMaxDocumentBytes are refused.
//
// The task. With a sysroot, each image's path is looked up under it (the path's leading
// '/' dropped): a file found there that is a 64-bit Mach-O or ELF image is mapped into the
// task as a loader would, its linked addresses moved so that its first byte lies at the
// image's baseAddress (Mach-O: slide = baseAddress - the __TEXT vmaddr; ELF: bias =
// baseAddress - the lowest PT_LOAD p_vaddr rounded down to the page), each segment's file
// bytes followed by zeros up to its memory size. A relative "sysroot" is taken from the
// corpse file's folder, an absolute one as it is. A path that leaves the sysroot
// (through ".." or a symbolic link) is not found there. A missing, unreadable or
// malformed image file is no error: that image is just not mapped, nor symbolicated;
// the same goes for images past a budget of 2 GiB of mapped memory in all (1 GiB for one
// image, kMaxImageMemory). An image of size 0 is taken to span its file's segments. The
// "memory" entries are laid over the images and win where they overlap. Each thread's
// missing parts make the matching thread query fail. The task port stays registered for
// as long as the CrashedProcess lives and is unregistered when it is destroyed.
//
// Symbolication. With "symbols", addresses are answered from that table alone (an address
// not listed gets an empty list). Without it, they are symbolicated from the image files
// mapped from the sysroot (names, offsets, and file, line and inline chains where the
// files carry debug information); without a sysroot every list is empty.
//
// Local paths. localPath maps a path of the crashed process to the same path under the
// sysroot. Without a sysroot, and for a path that leaves the sysroot, nothing of the
// crashed process's file system is on this machine: localPath then gives a path under
// /dev/null, which no file can have (so nothing of this machine is read in its place).

// A corpse that could not be loaded; `message` names what is wrong and where, in one
// line, e.g. "threads[0].state: expected an object, found a string".
struct LoadError {
  std::string message;
};

// The largest corpse document accepted (1 GiB).
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 30;

// The crashed process a corpse file describes, ready to hand to an extension. Never
// throws: every fault, including a file that cannot be read, is a LoadError.
std::variant<std::shared_ptr<const CrashedProcess>, LoadError> load(
    const std::filesystem::path& corpseFile);

// The same for a document already in memory; `directory` stands in for the folder of the
// corpse file (the sysroot is relative to it).
std::variant<std::shared_ptr<const CrashedProcess>, LoadError> load(
    std::string_view document, const std::filesystem::path& directory);

}  // namespace talvenor::corpse
