#pragma once
// The name an image goes by in records: the SHA-256 of the whole file.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "files/regular_file.h"

namespace k7q {

// Of loaded followed by what rest still holds, as 64 lowercase hex digits;
// empty when rest cannot be read to its end. Each piece hashed is shown to
// alsoSee too, so that another digest needs no second read.
std::string fileSha256(std::span<const std::uint8_t> loaded, RegularFile& rest,
                       const std::function<void(std::span<const std::uint8_t>)>& alsoSee = {});

}  // namespace k7q
