// Decodes base64 text (standard alphabet, '=' padding) while it is read from a source stream: the
// back end reads body parts of the server through it. Line breaks and every other byte outside
// the alphabet are skipped.
//
// Padding ends only the group it stands in ("QQ==" gives one byte), so text made of several
// padded pieces decodes to all of their bytes; an '=' before the third place of a group is
// skipped. At the end of the source a group the text left unfinished gives the bytes its
// characters hold (two characters one byte, three two).
#pragma once

#include <cstdint>

#include "lib/base/codec/decoding_reader.h"

namespace sorvan {

class Base64Reader : public DecodingReader {
public:
    // Reads `source` through a buffered reader (the source itself when it is one); takes one
    // reference.
    explicit Base64Reader(Stream* source);
    ~Base64Reader() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Base64Reader>(); }
    void* CastTo(ClassIdentifier id) override;

protected:
    std::int32_t Decode(const unsigned char** in, const unsigned char* end, unsigned char* out,
                        std::int32_t room) override;
    void EndOfInput() override;

private:
    // Makes the collected values a decoded group of `bytes` bytes and starts a new group.
    void CompleteGroup(int bytes);

    unsigned char values_[4] = {};
    int collected_ = 0;
    // The bytes the current group gives: 3, or fewer once padding has shown in it.
    int groupBytes_ = 3;
    // The decoded group being handed out.
    unsigned char group_[3] = {};
    int groupAt_ = 0;
    int groupLength_ = 0;
};

}  // namespace sorvan
