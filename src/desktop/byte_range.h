// HTTP byte ranges ("Range: bytes=…") for the local files the pages load: a
// media element asks for the part of the file it needs next, and for the end
// of the file first when the container keeps its index there.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace omvi::desktop {

struct ByteSpan {
  std::uint64_t first = 0;   // offset of the first byte
  std::uint64_t length = 0;  // number of bytes, at least 1 for a partial answer
  bool operator==(const ByteSpan&) const = default;
};

struct RangeAnswer {
  enum class Kind {
    whole,          // 200: the whole file (no header, or one that is ignored)
    partial,        // 206: `span`, sent with Content-Range
    unsatisfiable,  // 416: no requested range starts inside the file
  };
  Kind kind = Kind::whole;
  ByteSpan span;  // for partial; for whole: the whole file
  bool operator==(const RangeAnswer&) const = default;
};

// What to send for a request with the Range header `header` (none: no header)
// of a file of `size` bytes:
// - "bytes=a-b" (b clamped to the last byte), "bytes=a-" and the suffix
//   "bytes=-n" (the last n bytes) give `partial`;
// - ranges that all start at or past the end, a suffix of 0 bytes, or any
//   range of an empty file give `unsatisfiable`;
// - several ranges give one partial answer spanning all satisfiable ones (a
//   single part, never a multipart body); more than kMaxRanges give `whole`;
// - a header that does not parse (another unit, a last byte before the first,
//   junk) is ignored: `whole`, as a server may always answer.
// Numbers too large for 64 bits count as past any end. Any thread.
RangeAnswer resolve_byte_range(std::optional<std::string_view> header, std::uint64_t size);

// A range request may list at most this many ranges.
inline constexpr int kMaxRanges = 16;

}  // namespace omvi::desktop
