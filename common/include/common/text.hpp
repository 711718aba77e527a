// Text helpers: ASCII case, the UTF-8 decoder and its lossy conversions, trimming,
// percent-encoding, hiding secrets, walking a text's parts and lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

// ---- ASCII case -------------------------------------------------------------------------------

// 'A'..'Z' become 'a'..'z'; every other byte is left as it is (UTF-8 stays intact).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// True when both texts are equal once ASCII letters are folded to lowercase.
bool iequals_ascii(std::string_view a, std::string_view b);

// ---- UTF-8 ------------------------------------------------------------------------------------

// One step of the decoder at s[i].
struct Decoded {
  uint32_t cp = 0;     // the code point, when `valid`
  size_t length = 0;   // bytes of the sequence; when not valid, of its maximal ill-formed
                       // subpart: the lead byte and the continuation bytes that still fitted (>= 1)
  bool valid = false;  // a well-formed sequence (no overlong form, surrogate or value above U+10FFFF)
};
// The decoder; `i` must be below s.size().
Decoded decode_utf8(std::string_view s, size_t i);

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the bytes
// there are ill-formed.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  Decoded d = decode_utf8(s, i);
  return d.valid ? d.length : 0;
}
// True when the whole text is well-formed UTF-8.
bool is_utf8(std::string_view s);

// How ill-formed bytes become U+FFFD. The launcher (logs, pages, JSON it writes) replaces each
// byte that starts no well-formed sequence; the packer (file names, hash-cache keys) replaces
// each maximal ill-formed subpart by one U+FFFD, so an incomplete sequence gives one
// replacement character, not one per byte.
enum class Lossy { EachByte, MaximalSubpart };

// Appends `s` with its ill-formed bytes replaced by U+FFFD as `policy` says.
void append_lossy(std::string& out, std::string_view s, Lossy policy = Lossy::EachByte);
// Appends the well-formed UTF-8 sequence at s[i] (i < s.size()), or U+FFFD for the one byte
// there when it starts none (Lossy::EachByte); answers the bytes consumed.
size_t append_lossy_at(std::string& out, std::string_view s, size_t i);
inline std::string lossy(std::string_view s, Lossy policy = Lossy::EachByte) {
  std::string out;
  out.reserve(s.size());
  append_lossy(out, s, policy);
  return out;
}
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);
// True for the characters with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (uppercase hexadecimal
// digits): the percent-encoding of a URL query value.
std::string percent_encode(std::string_view s);

// `text` with every occurrence of each secret replaced by "***": for texts that may quote what
// a peer echoed of a request. A secret shorter than 4 bytes is left alone: too short to be a
// token, hiding it would only garble the text.
std::string hide_secrets(std::string text, std::initializer_list<std::string_view> secrets);
std::string hide_secrets(std::string text, const std::vector<std::string>& secrets);

// ---- trimming ---------------------------------------------------------------------------------

// Removes ASCII blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_ascii(std::string_view s);
// Removes Unicode white space at both ends; ill-formed bytes count as non-space.
std::string_view trim_unicode(std::string_view s);

// ---- parts and lines --------------------------------------------------------------------------

// A walk over the parts of a text cut at each separator, as views into the text, in order;
// made by split(), lines() and prefixes() below. Read it with a range-for loop.
class Parts {
 public:
  struct Rules {
    char separator = '/';
    bool skip_empty = false;  // empty parts are passed over
    bool final_ends = false;  // a separator at the very end ends the last part; "" has no part
    bool drop_cr = false;     // one "\r" at the end of a part is removed
    bool prefixes = false;    // each part is the text before a separator (see prefixes())
  };

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return part_; }
    const std::string_view* operator->() const { return &part_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      advance();
      return before;
    }
    bool operator==(const iterator& o) const { return next_ == o.next_ && done_ == o.done_; }

   private:
    friend class Parts;
    iterator(std::string_view text, Rules rules) : text_(text), rules_(rules), next_(0) { advance(); }
    void advance();

    std::string_view text_;
    Rules rules_;
    size_t next_ = std::string_view::npos;  // where the next part starts
    std::string_view part_;
    bool done_ = true;
  };

  Parts(std::string_view text, Rules rules) : text_(text), rules_(rules) {}
  iterator begin() const { return iterator(text_, rules_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
  Rules rules_;
};

// Whether split() gives the empty parts.
enum class Empty { Keep, Skip };

// The parts of `text` between the separators. With Empty::Keep, n separators give n + 1 parts:
// "a//b/" gives "a", "", "b", "", and "" one empty part. With Empty::Skip only the others:
// "a//b/" gives "a", "b", and "" none.
inline Parts split(std::string_view text, char separator, Empty empty = Empty::Keep) {
  return Parts(text, {.separator = separator, .skip_empty = empty == Empty::Skip});
}

// Whether lines() removes a carriage return at the end of each line.
enum class Cr { Drop, Keep };

// The lines of `text`, cut at each "\n"; a final "\n" ends the last line rather than starting an
// empty one ("a\n\nb\n" gives "a", "", "b"; "" gives none). With Cr::Drop, one "\r" at the end
// of a line goes too ("a\r\n" gives "a").
inline Parts lines(std::string_view text, Cr cr = Cr::Drop) {
  return Parts(text, {.separator = '\n', .final_ends = true, .drop_cr = cr == Cr::Drop});
}

// The beginnings of `text` that end just before each separator, shortest first: the folders
// on the way to a "/"-separated path ("a/b/c" gives "a", "a/b"; "c" gives none).
inline Parts prefixes(std::string_view text, char separator) {
  return Parts(text, {.separator = separator, .prefixes = true});
}

}  // namespace common::text
