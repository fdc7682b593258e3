// Formatting one record into a text line: the definition and the record
// are checked first, then the stored format is walked character by
// character. Stored text is never used as a format: literal text is copied,
// and each conversion is printed through a conversion text built here
// from its checked flags, only after its letter agrees with the
// definition's type for that argument.
#include <zil/zil_cerr.h>
#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>
#include <zil/zil_time.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dt_read_int.h"

namespace zil::dt {
namespace {

constexpr char kCorrupted[] = " *TP CORRUPTED* ";
constexpr char kLost[] = "..some messages lost..";
// Flags, widths and precisions: the characters the writer skips after a
// percent sign. A conversion's flags longer than this are not believed.
constexpr const char *kFlagChars = " #'+-.0123456789";
constexpr size_t kMaxFlags = 8;

// A line being written into a fixed buffer: text beyond it is cut.
struct Line {
  char *buf;
  uint32_t len;

  void put(const char *s, size_t n) {
    const size_t room = kLineSize - 1 - len;
    if (n > room) n = room;
    std::memcpy(buf + len, s, n);
    len += static_cast<uint32_t>(n);
    buf[len] = '\0';
  }
  void put(const char *s) { put(s, std::strlen(s)); }

  // printf_text is built by this file, never taken from a segment.
  void print(const char *printf_text, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, printf_text);
    const int n = std::vsnprintf(buf + len, kLineSize - len, printf_text, args);
    va_end(args);
    const uint32_t room = kLineSize - 1 - len;
    if (n > 0) len += static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
    buf[len] = '\0';
  }
};

// One decoded argument: a number, or the text an address or string shows as.
struct Arg {
  uint32_t type;
  uint64_t value;
  const char *text;  // strings: into the record's copy; addresses: into storage
  char storage[INET6_ADDRSTRLEN];
};

uint32_t type_at(const zil_dt_tp_def &def, uint32_t i) {
  const uint32_t word = i < 8 ? def.types_lo : def.types_hi;
  return (word >> (4 * (i % 8))) & 0xF;
}

// The definition, copied out of the list and checked. Returns 0; 74 no
// such definition or a type outside 1..7; 14 a definition that does not
// add up.
uint32_t load_definition(const zil_dt_tp_list *list, uint32_t id, zil_dt_tp_def *out) {
  const zil_dt_tp_def *entry = zil_dt_get_int_tp(list, id);
  if (!entry) return EBADMSG;
  copy_words(out, entry, sizeof *out);
  out->format[ZIL_DT_TP_FORMAT_SIZE - 1] = '\0';
  if (!zil_dt_check_int_tp(out)) return EFAULT;
  uint32_t fixed = 0;
  for (uint32_t i = 0; i < out->arg_count; ++i) {
    const uint32_t type = type_at(*out, i);
    if (type < ZIL_DT_ARG_U32 || type > ZIL_DT_ARG_IPV4_VALUE) return EBADMSG;
    fixed += fixed_arg_bytes(type);
  }
  return fixed == out->fixed_size ? 0 : EFAULT;
}

void ipv4_text(const unsigned char *b, Arg *a) {
  std::snprintf(a->storage, sizeof a->storage, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  a->text = a->storage;
}

// Decode the arguments of def from the record's data, never past its
// length. Returns 0, or 74 for a record whose data does not hold them.
uint32_t decode(const zil_dt_tp_def &def, const Record &rec, Arg *args) {
  const uint32_t length = rec.head.length;
  const unsigned char *data = rec.data;
  if (def.fixed_size > length) return EBADMSG;
  uint32_t fixed = 0;
  uint32_t var = def.fixed_size;
  for (uint32_t i = 0; i < def.arg_count; ++i) {
    Arg &a = args[i];
    a.type = type_at(def, i);
    a.text = nullptr;
    switch (a.type) {
      case ZIL_DT_ARG_U32:
      case ZIL_DT_ARG_IPV4_VALUE: {
        uint32_t v;
        std::memcpy(&v, data + fixed, sizeof v);
        fixed += sizeof v;
        a.value = v;
        if (a.type == ZIL_DT_ARG_IPV4_VALUE) ipv4_text(data + fixed - sizeof v, &a);
        break;
      }
      case ZIL_DT_ARG_U64:
        std::memcpy(&a.value, data + fixed, sizeof a.value);
        fixed += sizeof a.value;
        break;
      case ZIL_DT_ARG_STRING: {
        const void *end = std::memchr(data + var, '\0', length - var);
        if (!end) return EBADMSG;
        a.text = reinterpret_cast<const char *>(data + var);
        var = static_cast<uint32_t>(static_cast<const unsigned char *>(end) - data) + 1;
        break;
      }
      case ZIL_DT_ARG_IPV4:
        if (length - var < 4) return EBADMSG;
        ipv4_text(data + var, &a);
        var += 4;
        break;
      case ZIL_DT_ARG_IPV6:
        if (length - var < 16) return EBADMSG;
        if (!inet_ntop(AF_INET6, data + var, a.storage, sizeof a.storage)) return EBADMSG;
        a.text = a.storage;
        var += 16;
        break;
      case ZIL_DT_ARG_MAC: {
        if (length - var < 6) return EBADMSG;
        const unsigned char *m = data + var;
        std::snprintf(a.storage, sizeof a.storage, "%02x%02x.%02x%02x.%02x%02x", m[0], m[1], m[2],
                      m[3], m[4], m[5]);
        a.text = a.storage;
        var += 6;
        break;
      }
      default:
        return EBADMSG;
    }
  }
  return 0;
}

// A conversion of the stored format: its flags and length as written, its
// letter, and how far it reaches.
struct Conversion {
  char flags[kMaxFlags + 1];
  char length[3];  // "", "h", "hh", "l", "ll", "j", "z" or "t"
  char letter;
  const char *end;  // first character after the conversion (and its tag)
};

// Whether the n characters at p are printf's flags, width and precision in
// that order (the writer takes them in any order), with at most three
// digits in the width and in the precision.
bool well_formed(const char *p, size_t n) {
  size_t i = 0;
  while (i < n && std::strchr(" #'+-0", p[i])) ++i;
  size_t digits = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
  if (digits > 3) return false;
  if (i < n && p[i] == '.') {
    ++i;
    digits = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
    if (digits > 3) return false;
  }
  return i == n;
}

// Parse the conversion after the percent sign at p. Returns false when the
// text cannot be a conversion the writer took (no letter, '*', '$', L), or
// one whose flags printf would not take as they stand.
bool parse_conversion(const char *p, Conversion *c) {
  const size_t flags = std::strspn(p, kFlagChars);
  if (flags > kMaxFlags || !well_formed(p, flags)) return false;
  std::memcpy(c->flags, p, flags);
  c->flags[flags] = '\0';
  p += flags;
  size_t len = 0;
  if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) len = 2;
  else if (std::strchr("hljzt", p[0]) && p[0]) len = 1;
  std::memcpy(c->length, p, len);
  c->length[len] = '\0';
  p += len;
  if (!*p || !std::strchr("%diouxXpsPe", *p)) return false;
  c->letter = *p;
  c->end = p + 1;
  return true;
}

// Whether conversion c with what follows it agrees with argument a of def;
// moves c->end past a tag that the argument's type consumes.
bool agrees(Conversion *c, const zil_dt_tp_def &def, const Arg &a) {
  const zil_dt_tag *tag = zil_dt_get_tag(c->end);
  const bool adv = def.advanced != 0;
  bool ok = false;
  bool takes_tag = false;
  switch (a.type) {
    case ZIL_DT_ARG_U32:
    case ZIL_DT_ARG_U64:
      ok = std::strchr("douxX", c->letter) || (c->letter == 'i' && !adv) ||
           (c->letter == 'p' && !tag);
      break;
    case ZIL_DT_ARG_STRING:
      ok = c->letter == 's';
      break;
    case ZIL_DT_ARG_IPV4:
      ok = takes_tag = c->letter == 'p' && tag && tag->type == ZIL_DT_ARG_IPV4_VALUE;
      break;
    case ZIL_DT_ARG_IPV6:
      takes_tag = c->letter == 'p' && tag && tag->type == ZIL_DT_ARG_IPV6;
      ok = takes_tag || (adv && c->letter == 'P');
      break;
    case ZIL_DT_ARG_MAC:
      takes_tag = c->letter == 'p' && tag && tag->type == ZIL_DT_ARG_MAC;
      ok = takes_tag || (adv && c->letter == 'e');
      break;
    case ZIL_DT_ARG_IPV4_VALUE:
      takes_tag = c->letter == 'u' && tag && tag->type == ZIL_DT_ARG_IPV4_VALUE;
      ok = takes_tag || (adv && c->letter == 'i');
      break;
    default:
      break;
  }
  if (takes_tag) c->end += std::strlen(tag->text);
  return ok;
}

// Build "%<flags><length><letter>" from checked pieces; keep selects which
// flag characters the conversion is given.
void build_printf_conversion(char *printf_text, const Conversion &c, const char *keep,
                             const char *length, char letter) {
  size_t n = 0;
  printf_text[n++] = '%';
  for (const char *f = c.flags; *f; ++f)
    if (std::strchr(keep, *f)) printf_text[n++] = *f;
  for (const char *l = length; *l; ++l) printf_text[n++] = *l;
  printf_text[n++] = letter;
  printf_text[n] = '\0';
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void print_arg(Line *line, const Conversion &c, const Arg &a) {
  char printf_text[kMaxFlags + 8];
  if (a.text) {
    build_printf_conversion(printf_text, c, "-.0123456789", "", 's');
    line->print(printf_text, a.text);
    return;
  }
  if (c.letter == 'p') {
    // printf gives flags and widths of %p no meaning it promises: none are kept.
    line->print("%p", reinterpret_cast<void *>(static_cast<uintptr_t>(a.value)));
    return;
  }
  const bool is_signed = c.letter == 'd' || c.letter == 'i';
  if (a.type == ZIL_DT_ARG_U64) {
    build_printf_conversion(printf_text, c, kFlagChars, "ll", c.letter);
    if (is_signed) line->print(printf_text, static_cast<long long>(a.value));
    else line->print(printf_text, static_cast<unsigned long long>(a.value));
    return;
  }
  // A 32-bit value keeps a char or short length; the others are its width.
  const char *length = c.length[0] == 'h' ? c.length : "";
  build_printf_conversion(printf_text, c, kFlagChars, length, c.letter);
  if (is_signed) line->print(printf_text, static_cast<int>(static_cast<uint32_t>(a.value)));
  else line->print(printf_text, static_cast<unsigned int>(a.value));
}
#pragma GCC diagnostic pop

// Print the message of def with its decoded arguments.
void print_message(Line *line, const zil_dt_tp_def &def, const Arg *args) {
  const char *p = def.format;
  uint32_t used = 0;
  while (*p) {
    const char *percent = std::strchr(p, '%');
    if (!percent) {
      line->put(p);
      break;
    }
    line->put(p, static_cast<size_t>(percent - p));
    Conversion c;
    bool ok = parse_conversion(percent + 1, &c);
    if (ok && c.letter == '%') {
      line->put("%", 1);
      p = c.end;
      continue;
    }
    ok = ok && used < def.arg_count && agrees(&c, def, args[used]);
    if (!ok) {
      line->put(kCorrupted);
      line->put(percent);
      return;
    }
    print_arg(line, c, args[used++]);
    p = c.end;
  }
  if (used != def.arg_count) line->put(kCorrupted);
}

zil_dt_record_info info_of(const Reader *r, const Record &rec) {
  zil_dt_record_info info{};
  info.sec = rec.head.sec;
  info.nsec = rec.head.nsec;
  info.pid = rec.head.pid;
  info.seq = rec.head.seq;
  std::memcpy(info.buffer_name, r->name, sizeof info.buffer_name);
  return info;
}

bool has_prefix(Output mode) { return mode == Output::kLine || mode == Output::kCmdPrt; }

}  // namespace

void format_record(Reader *r, const Record &rec, const zil_dt_tp_list *list, void *arg) {
  if (r->mode == Output::kNone) return;
  Line line{r->line, 0};
  line.buf[0] = '\0';
  zil_dt_tp_def def;
  Arg args[ZIL_DT_TP_MAX_ARGS];
  uint32_t rc = load_definition(list, rec.head.tp_id, &def);
  if (rc == 0) rc = decode(def, rec, args);
  const zil_dt_record_info info = info_of(r, rec);
  if (rc == 0 && has_prefix(r->mode)) {
    const int32_t n = zil_dt_pfx_format_default(line.buf, kPrefixSize, &info);
    if (n < 0) rc = static_cast<uint32_t>(-n);
    else line.len = static_cast<uint32_t>(n);
  }
  if (rc != 0) {
    line.len = 0;
    line.print("Message lost: %s tp_id: %d", cerr_strerror(rc), static_cast<int>(rec.head.tp_id));
    const zil_dt_record_info none{};
    emit_line(r, &none, line.buf, line.len, arg);
    return;
  }
  if (r->overrun) {
    r->overrun = 0;
    const uint32_t prefix = line.len;
    line.put(kLost);
    emit_line(r, &info, line.buf, line.len, arg);
    line.len = prefix;
    line.buf[prefix] = '\0';
  }
  print_message(&line, def, args);
  emit_line(r, &info, line.buf, line.len, arg);
}

}  // namespace zil::dt

int32_t zil_dt_pfx_format_default(char *dst, int32_t size, const zil_dt_record_info *info) {
  if (!dst || !info) return -EINVAL;
  if (size < 0) return -EOVERFLOW;
  if (size == 0) return 0;
  const struct timespec t = {static_cast<time_t>(info->sec), static_cast<long>(info->nsec)};
  char date[32] = "";
  char zone[16] = "";
  if (zil_time_format_timespec(&t, "%D %T", 0, date, sizeof date) == 0) date[0] = '\0';
  if (zil_time_format_timespec(&t, "%Z", 0, zone, sizeof zone) == 0) zone[0] = '\0';
  const int n = std::snprintf(dst, static_cast<size_t>(size), "[%s.%.3lu %s %x %d] ", date,
                              static_cast<unsigned long>(info->nsec / 1000000), zone, info->seq,
                              static_cast<int>(info->pid));
  if (n < 0) {
    dst[0] = '\0';
    return 0;
  }
  return n < size ? n : size - 1;
}
