// Domain names in presentation form: labels separated by dots, an absolute name ends with a
// dot, and bytes that are special or not printable are escaped as "\." "\\" "\DDD" (RFC 1035,
// section 5.1). Messages keep names in this form; packing turns them into wire labels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace kit::dns {

inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameWireLength = 255;

// True when the name ends with an unescaped dot ("." itself included).
bool IsFqdn(std::string_view name);
// The name with a trailing dot added when it has none; "" gives ".".
std::string Fqdn(std::string_view name);
// ASCII letters in lower case, trailing dot added: the form used for comparing names.
std::string CanonicalName(std::string_view name);
// Compares two names without regard to ASCII letter case or a trailing dot.
bool EqualNames(std::string_view a, std::string_view b);

// The raw bytes of each label ("a\.b.c." gives {"a.b", "c"}); the root has no labels.
// Fails on an empty label, a label over 63 bytes, a name over 255 bytes in wire form or a
// broken escape. A relative name is read as if it ended with a dot.
Result<std::vector<std::string>> SplitLabels(std::string_view name);
// Checks the name as SplitLabels does.
Status ValidateName(std::string_view name);
// The presentation form of one label's bytes, with escapes.
std::string EscapeLabel(std::string_view label);
// The presentation form of a name given by its labels; always ends with a dot.
std::string JoinLabels(const std::vector<std::string>& labels);

}  // namespace kit::dns
