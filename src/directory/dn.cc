#include "directory/dn.h"

#include <ldap.h>

#include <cctype>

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
  out.clear();
  out.reserve(dn.size());
  size_t i = 0;
  while (i < dn.size()) {
    if (!isAlpha(dn[i])) return false;
    while (i < dn.size() && (isAlpha(dn[i]) || isDigit(dn[i]) || dn[i] == '-')) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(dn[i])));
      ++i;
    }
    if (i >= dn.size() || dn[i] != '=') return false;
    out += '=';
    ++i;
    size_t start = i;
    while (i < dn.size() && dn[i] != ',') {
      if (!plainValueChar(dn[i])) return false;
      ++i;
    }
    if (i == start || dn[start] == ' ' || dn[i - 1] == ' ') return false;
    out.append(dn.substr(start, i - start));
    if (i < dn.size()) {
      out += ',';
      ++i;
      if (i == dn.size()) return false;
    }
  }
  return !out.empty();
}

std::string normalizeDN(std::string_view dn) {
  std::string out;
  if (normalizePlainDN(dn, out)) return out;
  return normalizeDNWithLibrary(dn);
}

}  // namespace vl
