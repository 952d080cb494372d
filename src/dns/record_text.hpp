// The record text reader: one resource record from one line of master-file
// text, the origin being the root.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "dns/message.hpp"

namespace kestrum::dns {

// Reads "<owner> <ttl> IN <type> <data>". The owner field is always an owner
// (never a control entry such as $ORIGIN); the type is a mnemonic in any
// letter case or TYPEnnn, never None, ANY or Reserved; the data are in the
// type's text form or the generic form "\# <length> <hex>". Only the first
// record of the text is read; anything left over in it is an error.
Result<ResourceRecord> readRecordLine(std::string_view line);

// A domain name made absolute by the owner-name rule, as presentation text:
// "@" is the root, a name without a final (unescaped) dot gets one, letter
// case is kept; an empty label, a label over 63 octets or a name over 255
// octets fails.
Result<std::string> absoluteNameText(std::string_view name);

}  // namespace kestrum::dns
