// Distinguished names in the form the directory read compares them:
// parsed and written back (RFC 4514), attribute types in lower case, values
// as they are. So "CN=Doe\, Jane,OU=people" and "cn=Doe\2C Jane,ou=people"
// compare equal. A DN that does not parse is answered as it is.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vl {

// The comparison form. Plain ASCII DNs take a fast path that answers exactly
// what normalizeDNWithLibrary answers.
std::string normalizeDN(std::string_view dn);
// libldap's parser and writer.
std::string normalizeDNWithLibrary(std::string_view dn);
// The fast path alone: for a plain DN ("type=value" pieces of printable
// ASCII, types of letters, digits and hyphens, no blanks around the
// separators) writes the comparison form into `out` (reusing its buffer)
// and answers true; answers false for any other DN.
bool normalizePlainDN(std::string_view dn, std::string& out);

}  // namespace vl
