// Number texts: the shortest digits that read back to the same value, laid
// out plainly within an exponent range and in exponent form beyond it (1.0,
// 0.001, 1e20, 1.5e-7).
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.hpp"

namespace base::json {

namespace {

// `max_plain` and `min_plain`: the decimal exponent range written without an
// exponent (16 and -5 for f64, 13 and -6 for f32).
template <class F>
std::string layout(F f, int max_plain, int min_plain) {
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  if (digits == "0") return out + "0.0";
  // value = 0.digits × 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (0 <= k && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (min_plain < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double f) { return layout(f, 16, -5); }
std::string format_f32(float f) { return layout(f, 13, -6); }

}  // namespace base::json
