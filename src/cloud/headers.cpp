/*
 * Accepts a hyphen or any code point ICU classes as letter or number.
 */
#include "cloud/headers.h"

#include <unicode/uchar.h>

namespace orra::cloud::headers {

bool IsValid(char32_t r) {
  if (r == U'-') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace orra::cloud::headers
