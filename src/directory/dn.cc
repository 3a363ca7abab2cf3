#include "directory/dn.h"

#include <ldap.h>

#include <cctype>
#include <cstring>

namespace vl {

std::string normalizeDNWithLibrary(std::string_view dn) {
  std::string copy(dn);
  berval in{};
  in.bv_val = copy.data();
  in.bv_len = copy.size();
  LDAPDN parsed = nullptr;
  if (ldap_bv2dn(&in, &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS) return std::string(dn);
  for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
    for (int j = 0; parsed[i][j] != nullptr; ++j) {
      berval& type = parsed[i][j]->la_attr;
      for (ber_len_t k = 0; k < type.bv_len; ++k)
        type.bv_val[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(type.bv_val[k])));
    }
  }
  berval out{};
  int rc = ldap_dn2bv(parsed, &out, LDAP_DN_FORMAT_LDAPV3);
  ldap_dnfree(parsed);
  if (rc != LDAP_SUCCESS) return std::string(dn);
  std::string norm(out.bv_val != nullptr ? out.bv_val : "", out.bv_len);
  if (out.bv_val != nullptr) ldap_memfree(out.bv_val);
  return norm;
}

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that stand in a value of a plain DN exactly as the library
// writes them back: printable ASCII without the ones RFC 4514 escapes or
// that take part in the DN syntax.
bool plainValueChar(char c) {
  if (c < 0x20 || c > 0x7e) return false;
  switch (c) {
    case ',': case '+': case '"': case '\\': case '<': case '>': case ';': case '=': case '#':
      return false;
    default:
      return true;
  }
}

}  // namespace

bool normalizePlainDN(std::string_view dn, std::string& out) {
  // The comparison form of a plain DN has the DN's own length: written in
  // place over a buffer of that size.
  out.resize(dn.size());
  char* w = out.data();
  const size_t n = dn.size();
  size_t i = 0;
  while (i < n) {
    if (!isAlpha(dn[i])) return false;
    while (i < n && (isAlpha(dn[i]) || isDigit(dn[i]) || dn[i] == '-')) {
      const char c = dn[i];
      *w++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
    }
    if (i >= n || dn[i] != '=') return false;
    *w++ = '=';
    ++i;
    const size_t start = i;
    while (i < n && dn[i] != ',') {
      if (!plainValueChar(dn[i])) return false;
      ++i;
    }
    if (i == start || dn[start] == ' ' || dn[i - 1] == ' ') return false;
    std::memcpy(w, dn.data() + start, i - start);
    w += i - start;
    if (i < n) {
      *w++ = ',';
      ++i;
      if (i == n) return false;
    }
  }
  return n > 0;
}

std::string normalizeDN(std::string_view dn) {
  std::string out;
  if (normalizePlainDN(dn, out)) return out;
  return normalizeDNWithLibrary(dn);
}

}  // namespace vl
