/*
 * Parses absolute URLs along the lines of the URL Standard, writes them back as text and joins
 * path pieces onto them. Url::parse hands the text to Parser, which moves one cursor from the
 * scheme through authority and path to query and fragment and stores each part already
 * percent-encoded, so serialising only concatenates. Hosts take their own route: bracketed IPv6,
 * opaque text for schemes that are not special, or percent-decoding, IDNA and an IPv4 check for
 * those that are. The encode sets leave "%" alone except for joined pieces, so escapes in parsed
 * text survive while joined text is taken literally.
 */
#include "quarvel/core/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "quarvel/proto/panic.hpp"

namespace quarvel::core::url {

namespace {

using uchar = unsigned char;

// The percent-encode sets; every one holds the C0 controls and everything above "~".
enum class Set { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Segment };

// True if the byte must be written as "%XX" in the given part of a URL. The sets build on each
// other: Path adds to Query, and Userinfo and Segment add to Path.
bool in_set(uchar c, Set set) {
  // This also catches DEL and every byte of a multi-byte UTF-8 character, so the switch below only
  // sees printable ASCII.
  if (c < 0x20 || c > 0x7E) return true;
  const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  const auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case Set::C0Control:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return query();
    case Set::SpecialQuery:
      return query() || c == '\'';
    case Set::Path:
      return path();
    case Set::Userinfo:
      // These are the characters that would end or split the userinfo when the URL is read again.
      // The range from "[" to "^" covers "[", "\\", "]" and "^".
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case Set::Segment:
      // A joined piece stays one segment: no "/", "\\" or "%" of its own.
      return path() || c == '/' || c == '\\' || c == '%';
  }
  return true;
}

constexpr char hex_digits[] = "0123456789ABCDEF";

void put_percent(std::string& out, uchar c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xF];
}

// Works byte by byte, so a character of two UTF-8 bytes such as C3 A9 becomes "%C3%A9". Unless the
// set holds "%", an existing "%20" passes unchanged and is not encoded twice.
void append_encoded(std::string& out, std::string_view text, Set set) {
  for (const char ch : text) {
    const auto c = static_cast<uchar>(ch);
    if (in_set(c, set)) {
      put_percent(out, c);
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, Set set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

// application/x-www-form-urlencoded: space as "+", everything but alphanumerics and *-._
// percent-encoded.
void append_form(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<uchar>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      put_percent(out, c);
    }
  }
}

bool is_alpha(uchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(uchar c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only and ignores the locale; bytes from 0x80 up come back as they are, so
// UTF-8 text is not damaged.
uchar lower(uchar c) { return c >= 'A' && c <= 'Z' ? static_cast<uchar>(c + 32) : c; }

// Gives 0 to 15 for a hex digit of either case and -1 for anything else. The IPv4 code uses it for
// every radix and then checks the digit against the radix itself.
int hex_value(uchar c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(lower(static_cast<uchar>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

// Expects a lowercase scheme, which parse_scheme provides. "file" is missing here because it has
// no port, so is_special has to name it separately.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}


bool forbidden_host(uchar c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than forbidden_host because a domain has already been percent-decoded: a "%" still
// present is a literal one. Opaque hosts are not decoded and may keep their escapes.
bool forbidden_domain(uchar c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// Returns at least one part, even for empty text, so callers may use back() without a check. A
// separator at the end gives an empty last part: "a." becomes "a" and "". The views point into the
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// ---- Hosts -----------------------------------------------------------------------------

// One number of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values beyond 32
// bits saturate; they fail later anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // The prefix is cut before the digits are read. "0x" alone leaves no digits and counts as 0,
  // while a single "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : text) {
    const int digit = hex_value(static_cast<uchar>(ch));
    if (digit < 0 || digit >= radix) return std::nullopt;
    // The cap of 2^40 lies above the largest limit parse_ipv4 allows, 2^32, so a capped value is
    // still refused. It also keeps the next multiplication by at most 16 far within 64 bits,
    // however long the text is.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address. One dot at the end is ignored, so "1.2.3.4."
// counts too.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits is enough even where the number is not valid: "09" is no octal number, yet it
  // answers true here. parse_ipv4 then refuses the host instead of letting it pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(),
                                   [](char c) { return is_digit(static_cast<uchar>(c)); })) {
    return true;
  }
  return ipv4_number(last).has_value();
}

// Accepts one to four numbers and returns the dotted form with four. The last number fills all the
// bytes that the ones before it leave over.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // With n numbers the last has 5 - n bytes. For "192.168.257" n is 3, so the limit is 65536 and
  // 257 fits; the result is 192.168.1.1. With a single number the limit is 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces, or returns nothing if it is
// malformed. Pieces are stored from the left as they come; where "::" was seen, those after it are
// moved to the right end once the whole text is read.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Returns -1 past the end, so the checks below can look ahead without testing the length each
  // time.
  const auto at = [&](std::size_t i) -> int {
    return i < text.size() ? static_cast<uchar>(text[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The piece counter moves past one zero piece for "::", and compress remembers the index just
    // after it. This is why "::" stands for at least one piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<uchar>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<uchar>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal number of an embedded IPv4
      // address, so the cursor goes back to read them again.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<uchar>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<uchar>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            // The first digit is taken as it is. If it was 0 and another digit follows, the branch
            // below refuses the number, so "01" is not accepted here, unlike in parse_ipv4.
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" at the end promises a piece that never comes. A "::" at the end is fine,
      // since its second colon is handled at the top of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2" the 1 is at index 0,
    // compress is 2 and the 2 is at index 2; one swap brings it to index 7 and leaves zeros
    // between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

// Writes the brackets too, with lowercase hex and no leading zeros, so equal addresses give equal
// host text.
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a single zero piece written as "0"; the strict comparison below keeps the
  // first of two runs of equal length.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // A piece before the run has already written its own ":", so one more makes "::". At index 0
      // nothing came before, and both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::array<char, 4> digits;
    const auto end =
        std::to_chars(digits.data(), digits.data() + digits.size(), address[i], 16).ptr;
    out.append(digits.data(), end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 processing as the URL Standard asks: non-transitional, bidi and joiner checks,
// no hyphen, STD3 or DNS length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Pure ASCII names without a punycode label need only lowercasing. A label starting with "xn--"
  // has to go through ICU all the same, because its encoded content must be checked.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<uchar>(c) < 0x80; });
  if (ascii) {
    const std::string low = lowered(domain);
    const auto labels = split(low, '.');
    const bool punycode = std::any_of(labels.begin(), labels.end(), [](std::string_view label) {
      return label.starts_with("xn--");
    });
    if (!punycode) return low;
  }
  // Opened once, on first use, and kept until the process ends.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    proto::ensure(U_SUCCESS(status), "the IDNA converter cannot be opened");
    return made;
  }();
  // ICU reports these length and hyphen findings in any case; masking them is what turns those
  // checks off. Any other error bit refuses the domain.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A first guess at the size. If it is too small, ICU reports the length it needs and the loop
  // runs again with a buffer of that size and a fresh status and info.
  std::string out(domain.size() * 4 + 64, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // A name that maps to nothing, such as a lone soft hyphen, has length 0 and is refused as
    // well.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

// Returns the host in its serialised form. Callers deal with empty text themselves before they
// come here.
std::optional<std::string> parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::nullopt;
    // The text starts with "[" and ends with "]", so it has at least two characters and the
    // subtraction cannot wrap. "[]" gives empty text, which parse_ipv6 refuses.
    const auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  if (!special) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return forbidden_host(c); })) {
      return std::nullopt;
    }
    // Only control and non-ASCII bytes are encoded; letter case and existing escapes stay as
    // written.
    return encoded(text, Set::C0Control);
  }
  const auto domain = domain_to_ascii(percent_decode(text));
  if (!domain) return std::nullopt;
  // The check must follow decoding and mapping, as both can bring forbidden characters in: "a%2Fb"
  // decodes to "a/b" and is refused here.
  if (std::any_of(domain->begin(), domain->end(), [](char c) { return forbidden_domain(c); })) {
    return std::nullopt;
  }
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

// The escaped spellings count as dots too. Path encoding leaves "%" alone, so the parser still
// sees "%2E" as it was written.
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// A "%" without two hex digits after it is kept as it is, so "100%" and "%zz" come back unchanged.
// The result can hold any byte, including zero, and need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(static_cast<uchar>(text[i + 1]));
      const int low = hex_value(static_cast<uchar>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---- Parsing ---------------------------------------------------------------------------

class Parser {
 public:
  static std::optional<Url> parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and every tab and newline.
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && static_cast<uchar>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<uchar>(raw[end - 1]) <= 0x20) --end;
    std::string input;
    for (const char c : raw.substr(begin, end - begin)) {
      if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    // The parser keeps only a view of the cleaned input, so the string has to live until parsing
    // is done.
    Parser parser{input, Url{}};
    if (!parser.parse_scheme()) return std::nullopt;
    if (!parser.parse_rest()) return std::nullopt;
    return std::move(parser.url_);
  }

 private:
  Parser(std::string_view input, Url url) : in_(input), url_(std::move(url)) {}

  int at(std::size_t i) const { return i < in_.size() ? static_cast<uchar>(in_[i]) : -1; }
  // For special schemes "\\" works as "/" everywhere. special_ must therefore be set before this
  // is first called, which parse_scheme does.
  bool slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  // There is no base to resolve against, so text without a scheme, such as "/a" or "example.com",
  // fails here. On success the cursor stands just after the colon.
  bool parse_scheme() {
    if (in_.empty() || !is_alpha(static_cast<uchar>(in_[0]))) return false;
    std::size_t i = 1;
    while (i < in_.size()) {
      const auto c = static_cast<uchar>(in_[i]);
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
      ++i;
    }
    if (at(i) != ':') return false;
    url_.scheme_ = lowered(in_.substr(0, i));
    special_ = is_special(url_.scheme_);
    p_ = i + 1;
    return true;
  }

  // What follows the colon decides the form. Special schemes take any number of slashes, even
  // none, so "http:example.com" has a host. For the others "//" starts a host, a single "/" starts
  // a path without one, and anything else is an opaque path.
  bool parse_rest() {
    if (url_.scheme_ == "file") return parse_file();
    if (special_) {
      while (slash(at(p_))) ++p_;
      return parse_authority() && parse_path_start();
    }
    if (at(p_) == '/' && at(p_ + 1) == '/') {
      p_ += 2;
      return parse_authority() && parse_path_start();
    }
    if (at(p_) == '/') {
      // parse_path adds a segment for each piece between slashes, so the leading slash must be
      // consumed first or it would give an extra empty segment.
      ++p_;
      return parse_path();
    }
    parse_opaque_path();
    return true;
  }

  // Up to the first "/", "?" or "#" (or "\\" for special schemes): userinfo, host and port.
  bool parse_authority() {
    std::size_t end = p_;
    while (at(end) != -1 && !slash(at(end)) && at(end) != '?' && at(end) != '#') ++end;
    std::string_view authority = in_.substr(p_, end - p_);
    p_ = end;
    // The last "@" ends the userinfo and earlier ones belong to it: in "a@b@h" the username
    // becomes "a%40b". Within the userinfo the first ":" starts the password, so a password may
    // contain colons.
    if (const auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at_sign);
      const auto colon = userinfo.find(':');
      url_.username_ = encoded(userinfo.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) {
        url_.password_ = encoded(userinfo.substr(colon + 1), Set::Userinfo);
      }
      authority.remove_prefix(at_sign + 1);
      if (authority.empty()) return false;
    }
    // Colons inside brackets belong to an IPv6 address. In "[::1]:8080" only the one after "]"
    // starts the port.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special_ || colon != std::string_view::npos)) return false;
    if (host_text.empty()) {
      url_.host_ = "";
    } else {
      url_.host_ = parse_host(host_text, special_);
      if (!url_.host_) return false;
    }
    if (colon == std::string_view::npos) return true;
    const std::string_view port_text = authority.substr(colon + 1);
    if (port_text.empty()) return true;
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (!is_digit(static_cast<uchar>(c))) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so the 32-bit value cannot overflow however many digits follow.
      // Leading zeros are accepted.
      if (port > 65535) return false;
    }
    if (default_port(url_.scheme_) != port) url_.port_ = static_cast<std::uint16_t>(port);
    return true;
  }

  // Windows drive-letter forms are not given their special treatment.
  bool parse_file() {
    url_.host_ = "";
    if (!slash(at(p_))) return parse_path();
    if (!slash(at(p_ + 1))) {
      ++p_;
      return parse_path();
    }
    p_ += 2;
    std::size_t end = p_;
    while (at(end) != -1 && !slash(at(end)) && at(end) != '?' && at(end) != '#') ++end;
    const std::string_view host_text = in_.substr(p_, end - p_);
    p_ = end;
    if (!host_text.empty()) {
      // The whole text up to the path goes in as a host, so userinfo or a port makes the URL
      // invalid: "@" and ":" are forbidden in a domain.
      url_.host_ = parse_host(host_text, true);
      if (!url_.host_) return false;
      if (*url_.host_ == "localhost") url_.host_ = "";
    }
    return parse_path_start();
  }

  bool parse_path_start() {
    if (special_) {
      if (slash(at(p_))) ++p_;
      return parse_path();
    }
    if (at(p_) == '?' || at(p_) == '#') return parse_query_and_fragment();
    if (at(p_) == -1) return true;
    if (at(p_) == '/') ++p_;
    return parse_path();
  }

  // Collects one segment at a time and resolves dot segments as it goes: "a/b/../c" pushes a and
  // b, drops b and then pushes c. Going above the root is ignored.
  bool parse_path() {
    std::string buffer;
    for (;;) {
      const int c = at(p_);
      if (c == -1 || slash(c) || c == '?' || c == '#') {
        if (double_dot(buffer)) {
          if (!url_.segments_.empty()) url_.segments_.pop_back();
          // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
          // "a/b/.." becomes "/a/".
          if (!slash(c)) url_.segments_.emplace_back();
        } else if (single_dot(buffer)) {
          if (!slash(c)) url_.segments_.emplace_back();
        } else {
          url_.segments_.push_back(std::move(buffer));
        }
        // The buffer may have been moved from just above; clearing it gives it a known state for
        // the next segment.
        buffer.clear();
        if (!slash(c)) break;
      } else {
        append_encoded(buffer, in_.substr(p_, 1), Set::Path);
      }
      ++p_;
    }
    return parse_query_and_fragment();
  }

  void parse_opaque_path() {
    // Such a path, as in "mailto:x", is kept as one string: no segments and no dot handling.
    url_.opaque_ = true;
    std::size_t end = p_;
    while (at(end) != -1 && at(end) != '?' && at(end) != '#') ++end;
    url_.opaque_path_ = encoded(in_.substr(p_, end - p_), Set::C0Control);
    p_ = end;
    parse_query_and_fragment();
  }

  bool parse_query_and_fragment() {
    if (at(p_) == '?') {
      // Without a "#" find gives npos, and the minimum turns that into the end of the input.
      const std::size_t end = std::min(in_.find('#', p_), in_.size());
      // A lone "?" sets an empty query, which differs from none: text() writes the "?" back.
      url_.query_ =
          encoded(in_.substr(p_ + 1, end - p_ - 1), special_ ? Set::SpecialQuery : Set::Query);
      p_ = end;
    }
    if (at(p_) == '#') url_.fragment_ = encoded(in_.substr(p_ + 1), Set::Fragment);
    return true;
  }

  // Views the string owned by parse, so the parser must not outlive it.
  std::string_view in_;
  Url url_;
  bool special_ = false;
  // Index of the next unread character. Each step leaves it on the character that ended its part,
  // and the next step decides by that character.
  std::size_t p_ = 0;
};

std::optional<Url> Url::parse(std::string_view text) { return Parser::parse(text); }

// ---- Serialising -----------------------------------------------------------------------

std::string Url::path() const {
  if (opaque_) return opaque_path_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

// Joins stored parts without encoding anything, as they were encoded when they were set. A host
// that is present but empty still writes "//".
std::string Url::text() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_ && segments_.size() > 1 && segments_[0].empty()) {
    // With segments "" and "x" the path is "//x". Written straight after "foo:" it would make x
    // the host, while "foo:/.//x" parses back to the same segments.
    out += "/.";  // keeps "//" at the start of the path from reading as a host
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  // value_or makes a copy before emplace destroys the old value, so an existing query is carried
  // over and a missing one starts empty.
  std::string& query = query_.emplace(query_.value_or(""));
  if (!query.empty()) query += '&';
  append_form(query, name);
  query += '=';
  // Name and value are form-encoded, so their own "&" and "=" cannot split the pair: "a b" with
  // "1&2" gives "a+b=1%262".
  append_form(query, value);
}

// ---- Joining ---------------------------------------------------------------------------

Url join(const Url& base, std::span<const std::string_view> pieces) {
  // Each piece becomes one segment below the base path, and the base's query and fragment are
  // kept. An opaque path has no segments to extend, which is why it is ruled out first.
  proto::ensure(base.can_be_base(), "a URL without a hierarchical path cannot be joined");
  Url url = base;
  // An empty last segment is only the trailing slash. Dropping it makes "/a/" joined with "b" give
  // "/a/b" and not "/a//b".
  if (!url.segments_.empty() && url.segments_.back().empty()) url.segments_.pop_back();
  for (const auto piece : pieces) {
    // Dot pieces are skipped, so a join cannot climb above the base. An escaped "%2e%2e" does not
    // climb either: its "%" is encoded and it becomes "%252e%252e".
    if (piece == "." || piece == "..") continue;
    url.segments_.push_back(encoded(piece, Set::Segment));
  }
  // A special URL always has a path of at least "/".
  if (url.segments_.empty() && is_special(url.scheme_)) url.segments_.emplace_back();
  return url;
}

Url join(const Url& base, std::initializer_list<std::string_view> pieces) {
  return join(base, std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

// Splits raw text, not an encoded path: "a%20b" becomes "a%2520b". Empty pieces are dropped, so
// leading, doubled and trailing slashes make no difference.
Url join_path(const Url& base, std::string_view path) {
  std::vector<std::string_view> pieces;
  for (const auto piece : split(path, '/')) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return join(base, pieces);
}

}  // namespace quarvel::core::url
