// Access-rights texts come from the group table, which administrators and the ORM write: any
// bytes must read without a fault, and what ToString writes must read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orm/access_rights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
  tarkun::TSQLAccessRights rights;
  rights.FromString(text.c_str());
  const tarkun::RawUTF8 written = rights.ToString();
  tarkun::TSQLAccessRights back;
  back.FromString(written);
  if (!(back == rights) || back.ToString() != written) std::abort();
  return 0;
}
