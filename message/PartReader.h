// Reading one part of a stored message decoded, in chunks: its transfer
// encoding undone (base64, quoted-printable, x-uuencode; 7bit, 8bit and
// binary as they stand) and, for a text part, its charset converted to
// UTF-8. The bytes come from the message's PartSource as they are needed,
// through GMime's decoding filters, so memory stays flat whatever the size
// of the part.
//
//   message::PartReader reader(map, 2, blob);   // part 2 of the map
//   char buffer[65536];
//   while (size_t got = reader.read(buffer, sizeof buffer)) sink.write(buffer, got);
//
// Text: the part's charset (missing: us-ascii, read as UTF-8) is converted
// with iconv; what is then not UTF-8 (a charset iconv does not know, bytes
// a declared UTF-8 text does not hold) keeps its UTF-8 sequences, and every
// other byte becomes the ISO-8859-1 character of its value, so the text is
// always valid UTF-8. Line breaks stay as they are in the message.
//
// A reader is used by one thread; the map and the source must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "message/Intake.h"
#include "message/Streams.h"

namespace postrix::message {

enum class TextConversion {
  kAsStored,  // bytes as decoded from the transfer encoding
  kUtf8,      // text/* parts converted to UTF-8 (others as stored)
};

class PartReader {
 public:
  // Throws std::invalid_argument for a part index out of the map.
  PartReader(const PartMap& map, uint32_t part, PartSource& source,
             TextConversion conversion = TextConversion::kUtf8);
  ~PartReader();
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;

  // Reads up to size decoded bytes; answers 0 only at the end. Throws what
  // the source throws.
  size_t read(char* buffer, size_t size);

  // Every decoded byte to sink; answers how many.
  uint64_t copyTo(ByteSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of bytes PartReader gives of the part with conversion. A
// base64 part of nothing but whole quanta, line breaks and blanks, with its
// padding only at its end, is counted without decoding it; any other part
// is decoded and its bytes counted.
uint64_t decodedSize(const PartMap& map, uint32_t part, PartSource& source,
                     TextConversion conversion = TextConversion::kUtf8);

// The decoded part as one string (small parts, tests).
std::string readPart(const PartMap& map, uint32_t part, PartSource& source,
                     TextConversion conversion = TextConversion::kUtf8);

}  // namespace postrix::message
