// ASCII case helpers for the framework's vocabulary (SQL keywords, header names, table and
// column names, driver URLs): only A-Z and a-z fold, every other byte compares as itself, and no
// locale is consulted. Header-only; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarkun {

inline char UpCaseAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char LowCaseAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string UpperCaseAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpCaseAscii(c);
  return r;
}

inline std::string LowerCaseAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LowCaseAscii(c);
  return r;
}

inline bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (UpCaseAscii(a[i]) != UpCaseAscii(b[i])) return false;
  return true;
}

// Whether `text` starts with `prefix`, ignoring case on both sides.
inline bool StartsWithAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

inline bool EndsWithAscii(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         SameTextAscii(text.substr(text.size() - suffix.size()), suffix);
}

// Whether the zero-terminated `p` starts with `upperPrefix` (given in upper case), ignoring the
// case of `p`; never reads past the zero byte. A null `p` matches nothing.
inline bool IdemPChar(const char* p, std::string_view upperPrefix) {
  if (p == nullptr) return false;
  for (char c : upperPrefix) {
    if (*p == 0 || UpCaseAscii(*p) != c) return false;
    p++;
  }
  return true;
}

// The same test on a sized text.
inline bool IdemPChar(std::string_view text, std::string_view upperPrefix) {
  if (text.size() < upperPrefix.size()) return false;
  for (size_t i = 0; i < upperPrefix.size(); i++)
    if (UpCaseAscii(text[i]) != upperPrefix[i]) return false;
  return true;
}

// The names the record model and the SQL layer use for the same rules. UpperChar is UpCaseAscii.
inline char UpperChar(char c) { return UpCaseAscii(c); }

// Below, equal to or above zero, comparing unsigned bytes after folding A-Z.
inline int StrIComp(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = static_cast<unsigned char>(UpCaseAscii(a[i]));
    const unsigned char cb = static_cast<unsigned char>(UpCaseAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Same property (table, column) name, ignoring ASCII case.
inline bool IdemPropNameU(std::string_view a, std::string_view b) { return SameTextAscii(a, b); }

inline std::string UpperCaseU(std::string_view text) { return UpperCaseAscii(text); }
inline std::string LowerCaseU(std::string_view text) { return LowerCaseAscii(text); }

// Appends the UTF-8 bytes of one code point (up to U+10FFFF; no check for surrogates).
inline void AppendUTF8(std::string& dest, uint32_t codePoint) {
  if (codePoint < 0x80) {
    dest += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    dest += static_cast<char>(0xC0 | (codePoint >> 6));
    dest += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    dest += static_cast<char>(0xE0 | (codePoint >> 12));
    dest += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    dest += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    dest += static_cast<char>(0xF0 | (codePoint >> 18));
    dest += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    dest += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    dest += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// `text` without the blanks and control bytes (every byte up to 0x20) at both ends.
inline std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace tarkun
