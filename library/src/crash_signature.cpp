#include "talvenor/crash_signature.h"

namespace talvenor {

struct SignatureRules::Rule {};
struct SignatureRules::Data {
  std::vector<Rule> rules;
};

SignatureRules::SignatureRules() : data(std::make_shared<const Data>()) {}

SignatureRules SignatureRules::installed() {
  return SignatureRules();
}

SignatureRules SignatureRules::fromFiles(const std::vector<std::filesystem::path>&) {
  return SignatureRules();
}

SignatureRules SignatureRules::fromText(const std::string&) {
  return SignatureRules();
}

CrashSignature crashSignature(const TalvenorReport& report, const SignatureRules&) {
  CrashSignature signature;
  const auto crashed = report.crashedThread();
  if (!crashed)
    return signature;
  for (std::size_t i = 0; i < crashed->frames.size(); ++i) {
    const auto& frame = crashed->frames[i];
    SignatureStep step;
    step.frame = i;
    step.name = frame.symbols.empty() ? "" : frame.symbols.front().name;
    signature.steps.push_back(step);
  }
  if (!signature.steps.empty()) {
    signature.text = signature.steps.front().name;
    signature.firstKept = signature.steps.front();
  }
  return signature;
}

}  // namespace talvenor
