// Decodes quoted-printable text while it is read from a source stream: the back end reads body
// parts of the server through it. Escapes ("=" and two hexadecimal digits, either case) give
// their byte and soft line breaks ("=" LF, "=" CR LF) vanish, also with blanks between "=" and the
// line end (white space a transport added, which RFC 2045 has decoders drop; up to
// kQPMaxTransportBlanks of them, as QPDecode reads them); everything else, line breaks and
// underscores included, passes through unchanged. Broken escapes are never an error: they pass
// through as they came, also when the end of the source cuts them ("=" and one digit), except a
// lone "=" (with blanks or a CR after it) at the very end, which is a soft line break; an '=' that
// breaks an escape starts the next one.
#pragma once

#include <cstdint>

#include "lib/base/codec/decoding_reader.h"
#include "lib/base/codec/quoted_printable.h"

namespace sorvan {

class QPReader : public DecodingReader {
public:
    // Reads `source` through a buffered reader (the source itself when it is one); takes one
    // reference.
    explicit QPReader(Stream* source);
    ~QPReader() override;

    static ClassIdentifier ClassId() { return ClassIdOf<QPReader>(); }
    void* CastTo(ClassIdentifier id) override;

protected:
    std::int32_t Decode(const unsigned char** in, const unsigned char* end, unsigned char* out,
                        std::int32_t room) override;
    void EndOfInput() override;

private:
    enum class State { kPlain, kAfterEquals, kAfterDigit, kAfterBlanks, kAfterEqualsCr };

    // Hands out the bytes held since the last "=" as they came, followed by the byte that broke
    // them.
    void PassThrough(unsigned char breaker);

    State state_ = State::kPlain;
    // "=" and what followed it while it may still be an escape or a soft break: a digit, or
    // blanks and a CR.
    unsigned char held_[kQPMaxTransportBlanks + 2] = {'='};
    int heldLength_ = 1;
    // Bytes of a broken escape, handed out before anything else is decoded.
    unsigned char replay_[kQPMaxTransportBlanks + 3] = {};
    int replayAt_ = 0;
    int replayLength_ = 0;
};

}  // namespace sorvan
