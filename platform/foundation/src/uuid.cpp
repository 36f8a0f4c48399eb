#include "talvenor/foundation/uuid.h"

#include <uuid/uuid.h>

namespace talvenor {

UUID UUID::random() {
  UUID id;
  uuid_generate_random(id.bytes.data());
  return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  // uuid_parse reads a NUL-terminated string of exactly 36 characters; check the
  // length first so that longer text with a valid prefix is not accepted.
  if (text.size() != 36) {
    return std::nullopt;
  }
  char buffer[37];
  text.copy(buffer, 36);
  buffer[36] = '\0';
  UUID id;
  if (uuid_parse(buffer, id.bytes.data()) != 0) {
    return std::nullopt;
  }
  return id;
}

std::string UUID::string() const {
  char buffer[37];
  uuid_unparse_upper(bytes.data(), buffer);
  return std::string(buffer, 36);
}

std::string UUID::lowercaseString() const {
  char buffer[37];
  uuid_unparse_lower(bytes.data(), buffer);
  return std::string(buffer, 36);
}

}  // namespace talvenor
