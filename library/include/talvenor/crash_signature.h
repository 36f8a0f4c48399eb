#pragma once

// A crash's signature: which crash this is, as a short text made from the crashed thread's
// frames, the same for every report of the same bug whatever the address-space layout, the
// way the crash came in, or unrelated code around it. Reports that share one are one group.
//
// Example:
//   const SignatureRules rules = SignatureRules::installed();
//   const CrashSignature signature = crashSignature(report, rules);
//   std::printf("%s\n", signature.text.c_str());

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/report.h"

namespace talvenor {

// The rules a signature is made by: frames skipped as the crash's delivery, frames kept as
// a prefix of the next one as the crash's symptom, and how names are normalised. Read from
// plain text files, one rule a line, so that changing them needs no rebuild. A value that is
// cheap to copy: copies share the parsed rules.
class SignatureRules {
 public:
  // No rules at all: every frame is kept, its name normalised only as its syntax says.
  SignatureRules();

  // The rules that ship with the tool, then the user's own file on top of them. The
  // tool's are the source tree's library/signature-rules for a program of the build tree,
  // else share/talvenor/signature-rules of the tree the program is installed in (found
  // from the program's own folder), else where installing puts it. The user's is
  // $XDG_CONFIG_HOME/talvenor/signature-rules, else ~/.config/talvenor/signature-rules,
  // and none for a program whose environment is not its own user's (set-user-id). A file
  // that cannot be read adds nothing; each call reads the files as they are now.
  static SignatureRules installed();
  // The rules of these files, in order, each adding to those before.
  static SignatureRules fromFiles(const std::vector<std::filesystem::path>& files);
  // The rules of this text (a file's contents).
  static SignatureRules fromText(const std::string& text);

  // A digest of the rules' text, the same for the same files as they are: what was made by
  // the rules can be kept, and known for stale once they change.
  std::uint64_t digest() const;

  struct Rule;  // defined in the implementation
  struct Data;  // defined in the implementation

  // The parsed rules; never null. Shared by copies: each rule's expression is compiled
  // once, the first time a name comes near it, by whichever copy meets it first.
  std::shared_ptr<const Data> data;
};

// What the rules did to one frame of the crashed thread (inline frames expanded).
struct SignatureStep {
  enum class Action { kept, skipped, prefix, beyond };
  std::string name;  // the frame's normalised name, or module+0xOFFSET, or @0x...
  Action action = Action::kept;
  std::string rule;        // the rule that skipped it or made it a prefix; empty if kept
  std::size_t frame = 0;   // its position in the crashed thread's frames
  std::size_t symbol = 0;  // its position in that frame's symbols (inline chain)
};

struct CrashSignature {
  // The signature: an optional component naming the kind of failure, then up to five
  // frames joined by " | ", at most 255 characters. Empty when the report has no crashed
  // thread with frames.
  std::string text;
  // Every frame of the crashed thread with what the rules did to it.
  std::vector<SignatureStep> steps;
  // The first frame the signature kept (not skipped, not a prefix): where a one-line
  // summary says the crash happened. Absent when none was kept.
  std::optional<SignatureStep> firstKept;
};

// The signature of `report` by `rules`: a pure function of the report.
CrashSignature crashSignature(const TalvenorReport& report, const SignatureRules& rules);

// Its text alone, crashSignature(report, rules).text, for less: the frames past the ones
// it joins are not looked at. What a capture writes, and what grouping many reports needs.
std::string crashSignatureText(const TalvenorReport& report, const SignatureRules& rules);

}  // namespace talvenor
