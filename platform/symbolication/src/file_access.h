#pragma once

// Part of the symbolizer that sees LLVM: C++17. The files it reads are opened here, the
// one way every file a crashed process names is opened.

#include <cstdint>
#include <functional>
#include <string>

namespace talvenor::symbolication::detail {

// The largest image or debug file read. The debug files of the largest programs hold a
// few GiB; a file is mapped, not read, so its size costs address space only, but a
// larger one is not a real debug file.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{16} << 30;

// Opens the file through files::RegularFile (without blocking on open, regular files
// only) and, where it is no larger than kMaxFileBytes, calls `use` with its descriptor
// and size while it is open. False when the file was not opened.
bool withRegularFile(const std::string& path,
                     const std::function<void(int descriptor, std::uint64_t size)>& use);

}  // namespace talvenor::symbolication::detail
