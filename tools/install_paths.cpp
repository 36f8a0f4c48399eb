// talvenor-install-paths FOLDER FILE...: writes FOLDER, the folder the handler process and
// the extension bundle were installed in, into each installed library FILE (the static
// library and the preload library), in place of the folder the build was configured with.
// Run by the install step: a tree installed under another prefix than the configured one
// then finds its own files.
//
// The crash handler keeps the folder in a fixed room of its data, after a marker (see
// crash_handler.c); each FILE must hold that marker exactly once. The file is replaced
// whole (written beside it, then renamed over it), keeping its mode. Exit status 0, or 1
// with one line on standard error.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMarker = "talvenor:installed-libexec:";
constexpr std::size_t kRoom = 4096;  // the marker's and the folder's, with its NUL

bool fail(const std::string& message) {
  std::fprintf(stderr, "talvenor-install-paths: %s\n", message.c_str());
  return false;
}

bool writeInto(const std::filesystem::path& file, const std::string& folder) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail("cannot read " + file.native());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::size_t at = bytes.find(kMarker);
  if (at == std::string::npos || bytes.find(kMarker, at + 1) != std::string::npos) {
    return fail(file.native() + " does not hold the installed folder's room once");
  }
  if (at + kRoom > bytes.size() || kMarker.size() + folder.size() + 1 > kRoom) {
    return fail("the folder " + folder + " does not fit in " + file.native());
  }
  std::memset(bytes.data() + at + kMarker.size(), 0, kRoom - kMarker.size());
  std::memcpy(bytes.data() + at + kMarker.size(), folder.data(), folder.size());

  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    return fail("cannot read " + file.native());
  }
  const std::filesystem::path written = file.native() + ".installing";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      std::filesystem::remove(written);
      return fail("cannot write " + written.native());
    }
  }
  if (::chmod(written.c_str(), status.st_mode & 07777) != 0 ||
      ::rename(written.c_str(), file.c_str()) != 0) {
    std::filesystem::remove(written);
    return fail("cannot replace " + file.native());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: talvenor-install-paths FOLDER FILE... (FOLDER absolute)\n");
    return 1;
  }
  const std::string folder = std::filesystem::path(argv[1]).lexically_normal().native();
  bool written = true;
  for (int i = 2; i < argc; ++i) {
    written = writeInto(argv[i], folder) && written;
  }
  return written ? 0 : 1;
}
