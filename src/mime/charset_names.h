// Character set names between the two sides of the gateway: the charset an
// article or mail declares in its Content-Type header, and the identifier
// with its level that a FidoNet CHRS kludge line names it by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tanvik {

// The charset parameter of the first Content-Type line among `headerLines`
// (unfolded "Name: value" lines of the top-level header; the name compared
// without regard to case), quoted or not, without its quotes; empty when
// there is no such line or it declares no charset.
std::string declaredCharset(const std::vector<std::string>& headerLines);

// The value of a CHRS kludge line, identifier and level, for the charset
// named `declared` (a MIME charset name, compared without regard to case):
// the FidoNet identifier where it has one ("utf-8" -> "UTF-8 4",
// "iso-8859-1" -> "LATIN-1 2"), else the name itself in capitals with
// level 2, holding only letters, digits, "-", "_" and "." and at most 16 of
// them, so that a value from outside cannot add anything to the kludge
// line. "LATIN-1 2" when the name is empty or nothing of it is left.
std::string chrsForCharset(std::string_view declared);

}  // namespace tanvik
