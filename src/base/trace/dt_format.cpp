// Parsing a trace call's printf format into a tracepoint definition: which
// arguments the record keeps, in which widths, fixed or variable in size.
#include <zil/zil_dt.h>

#include <cerrno>
#include <cstring>

#include "dt_ring_int.h"

namespace zil::dt {
namespace {

constexpr size_t kMaxFormat = ZIL_DT_TP_FORMAT_SIZE - 1;
constexpr size_t kTruncatedKeep = 115;
constexpr char kTruncated[] = "<truncated>";
// A truncated format's length counts its terminator, as 115 + 11 + 1.
constexpr uint32_t kTruncatedLength = kTruncatedKeep + sizeof kTruncated;
static_assert(kTruncatedLength == 127);

constexpr const char *kFlagChars = " #'+-.0123456789";

// Widths of the length modifiers, in bytes, as this build passes them.
enum class Width : uint8_t { k32 = 4, k64 = 8 };
constexpr Width width_of(size_t bytes) { return bytes == 8 ? Width::k64 : Width::k32; }

// Reads the length modifier at *p and moves past it; false for L.
bool length_modifier(const char **p, Width *width) {
  const char *s = *p;
  *width = Width::k32;
  switch (*s) {
    case 'h':
      s += s[1] == 'h' ? 2 : 1;
      break;
    case 'l':
      if (s[1] == 'l') {
        *width = Width::k64;
        s += 2;
      } else {
        *width = width_of(sizeof(long));
        s += 1;
      }
      break;
    case 'j':
      *width = Width::k64;
      ++s;
      break;
    case 'z':
    case 't':
      *width = width_of(sizeof(size_t));
      ++s;
      break;
    case 'L':
      return false;
    default:
      break;
  }
  *p = s;
  return true;
}

uint32_t integer_type(Width width) {
  return width == Width::k64 ? ZIL_DT_ARG_U64 : ZIL_DT_ARG_U32;
}

// The type of the conversion at *p (its letter), moving past the letter;
// 0 when the conversion is a literal percent, -1 when refused.
int32_t conversion_type(const char **p, Width width, bool advanced) {
  const char letter = **p;
  const char *after = *p + 1;
  *p = after;
  switch (letter) {
    case '%':
      return 0;
    case 'd':
    case 'o':
    case 'x':
    case 'X':
      return static_cast<int32_t>(integer_type(width));
    case 'i':
      return static_cast<int32_t>(advanced ? ZIL_DT_ARG_IPV4_VALUE : integer_type(width));
    case 'u': {
      // An address value is 32 bits: with a 64-bit length the tag is text.
      const zil_dt_tag *tag = zil_dt_get_tag(after);
      const bool ipv4 = tag && tag->type == ZIL_DT_ARG_IPV4_VALUE && width == Width::k32;
      return static_cast<int32_t>(ipv4 ? ZIL_DT_ARG_IPV4_VALUE : integer_type(width));
    }
    case 'p': {
      const zil_dt_tag *tag = zil_dt_get_tag(after);
      if (!tag) return static_cast<int32_t>(integer_type(width_of(sizeof(void *))));
      return static_cast<int32_t>(tag->type == ZIL_DT_ARG_IPV4_VALUE ? ZIL_DT_ARG_IPV4 : tag->type);
    }
    case 's':
      return ZIL_DT_ARG_STRING;
    case 'P':
      return advanced ? static_cast<int32_t>(ZIL_DT_ARG_IPV6) : -1;
    case 'e':
      return advanced ? static_cast<int32_t>(ZIL_DT_ARG_MAC) : -1;
    default:
      return -1;
  }
}

}  // namespace

uint32_t parse_format(const char *format, uint8_t min_args, bool advanced, zil_dt_tp_def *out) {
  std::memset(out, 0, sizeof *out);
  if (!format || !*format) return EINVAL;
  const size_t length = strnlen(format, kMaxFormat + 1);
  if (length > kMaxFormat) {
    std::memcpy(out->format, format, kTruncatedKeep);
    std::memcpy(out->format + kTruncatedKeep, kTruncated, sizeof kTruncated);
    out->length = kTruncatedLength;
  } else {
    std::memcpy(out->format, format, length);
    out->length = static_cast<uint32_t>(length);
  }

  uint32_t count = 0;
  uint32_t fixed = 0;
  uint32_t types[2] = {0, 0};
  for (const char *p = out->format; *p;) {
    if (*p++ != '%') continue;
    p += std::strspn(p, kFlagChars);
    if (*p == '$' || *p == '*') return EINVAL;
    Width width;
    if (!length_modifier(&p, &width)) return EINVAL;
    const int32_t type = conversion_type(&p, width, advanced);
    if (type < 0) return EINVAL;
    if (type == 0) continue;
    if (count == ZIL_DT_TP_MAX_ARGS) return E2BIG;
    types[count / 8] |= static_cast<uint32_t>(type) << (4 * (count % 8));
    fixed += fixed_arg_bytes(static_cast<uint32_t>(type));
    ++count;
  }
  if (count < min_args) return E2BIG;
  out->fixed_size = static_cast<uint8_t>(fixed);
  out->arg_count = static_cast<uint8_t>(count);
  out->advanced = advanced ? 1 : 0;
  out->types_lo = types[0];
  out->types_hi = types[1];
  return 0;
}

}  // namespace zil::dt
