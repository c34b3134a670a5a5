#pragma once

// The records of the colon-separated account files (passwd, group, shadow). They are read whole
// and parsed again after every change, so the delimiters are found 16 bytes at a time rather
// than one search per field.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orra::platform {
namespace internal {

// Bit i is set where block[i] is ':' or '\n'.
inline uint32_t DelimiterMask(const char* block) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')),
                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  return static_cast<uint32_t>(_mm_movemask_epi8(hits));
#else
  uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) mask |= uint32_t{block[i] == ':' || block[i] == '\n'} << i;
  return mask;
#endif
}

}  // namespace internal

// Calls fn(fields, count) for each line of `text`: the line split at ':' into at most N fields,
// the last keeping the rest of the line, a trailing '\r' dropped. An empty line gives one empty
// field; a last line without '\n' counts.
template <size_t N, typename Fn>
void ForEachColonRecord(std::string_view text, Fn&& fn) {
  static_assert(N >= 1);
  std::string_view fields[N];
  size_t count = 0;
  const char* const end = text.data() + text.size();
  const char* field = text.data();
  const auto endRecord = [&](const char* at) {
    std::string_view last(field, static_cast<size_t>(at - field));
    if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
    fields[count++] = last;
    fn(static_cast<const std::string_view*>(fields), count);
    count = 0;
  };
  for (const char* block = text.data(); block < end; block += 16) {
    uint32_t mask;
    if (end - block >= 16) {
      mask = internal::DelimiterMask(block);
    } else {
      char tail[16] = {};  // the text's end, padded with bytes that are no delimiter
      std::memcpy(tail, block, static_cast<size_t>(end - block));
      mask = internal::DelimiterMask(tail);
    }
    for (; mask != 0; mask &= mask - 1) {
      const char* at = block + __builtin_ctz(mask);
      if (*at == '\n') {
        endRecord(at);
      } else if (count + 1 < N) {
        fields[count++] = std::string_view(field, static_cast<size_t>(at - field));
      } else {
        continue;  // a colon inside the last field
      }
      field = at + 1;
    }
  }
  if (field < end) endRecord(end);
}

}  // namespace orra::platform
