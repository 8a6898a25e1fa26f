/*
 * Decodes quoted-printable bytes with a state machine that keeps its place between calls, so an
 * escape or soft line break may be cut anywhere by the end of the input or of the output room.
 * Bytes that may belong to one wait in held_, whose first byte stays '='; once they prove to be
 * text they move to replay_, which is emptied before more input is read. The end of the input
 * settles what is still held.
 */
#include "lib/base/codec/qp_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "lib/base/text/text_checks.h"

namespace sorvan {

namespace {

constexpr std::uint8_t kNoDigit = 255;

std::uint8_t DigitValue(unsigned char c) {
    return HexDigitValue(static_cast<char>(c));
}

}  // namespace

QPReader::QPReader(Stream* source) : DecodingReader(source) {}

QPReader::~QPReader() = default;

void* QPReader::CastTo(ClassIdentifier id) {
    return CastAmong<QPReader, ComposableStream>(this, id);
}

// Overwriting replay_ loses nothing, because an input byte is taken only after replay_ has been
// emptied. For "=4Z" the two held bytes are copied, then 'Z' is added.
void QPReader::PassThrough(unsigned char breaker) {
    std::memcpy(replay_, held_, static_cast<std::size_t>(heldLength_));
    replayAt_ = 0;
    replayLength_ = heldLength_;
    heldLength_ = 1;
    // An '=' that breaks an escape starts the next one: replayed, it would take a valid escape
    // right behind it ("==41") down with the broken one.
    if (breaker == '=') {
        state_ = State::kAfterEquals;
        return;
    }
    replay_[replayLength_++] = breaker;
    state_ = State::kPlain;
}

std::int32_t QPReader::Decode(const unsigned char** in, const unsigned char* end, unsigned char* out,
                              std::int32_t room) {
    const unsigned char* at = *in;
    std::int32_t written = 0;
    while (written < room) {
        if (replayAt_ < replayLength_) {
            out[written++] = replay_[replayAt_++];
            continue;
        }
        if (at == end) {
            break;
        }
        if (state_ == State::kPlain) {
            // Plain text up to the next '=' goes out in one copy.
            const auto span = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - at, room - written));
            const void* equals = std::memchr(at, '=', span);
            const std::size_t plain =
                equals == nullptr ? span
                                  : static_cast<std::size_t>(static_cast<const unsigned char*>(equals) - at);
            std::memcpy(out + written, at, plain);
            written += static_cast<std::int32_t>(plain);
            at += plain;
            if (equals != nullptr) {
                ++at;
                state_ = State::kAfterEquals;
            }
            continue;
        }
        const unsigned char c = *at++;
        switch (state_) {
            case State::kAfterEquals:
            case State::kAfterBlanks:
                if (state_ == State::kAfterEquals && DigitValue(c) != kNoDigit) {
                    // The character is kept and not its value, so a broken escape can go out in
                    // its original case.
                    held_[heldLength_++] = c;
                    state_ = State::kAfterDigit;
                } else if (c == '\r') {
                    held_[heldLength_++] = c;
                    state_ = State::kAfterEqualsCr;
                } else if (c == '\n') {
                    heldLength_ = 1;
                    state_ = State::kPlain;
                } else if ((c == ' ' || c == '\t') && heldLength_ <= kQPMaxTransportBlanks) {
                    // heldLength_ counts the '=' too, so the check lets in exactly
                    // kQPMaxTransportBlanks blanks, and held_ still has room for a CR.
                    held_[heldLength_++] = c;
                    state_ = State::kAfterBlanks;
                } else {
                    PassThrough(c);
                }
                break;
            case State::kAfterDigit:
                if (DigitValue(c) != kNoDigit) {
                    // For "=41", held_[1] is '4' and c is '1': 4 << 4 | 1 is 0x41, 'A'.
                    out[written++] = static_cast<unsigned char>(DigitValue(held_[1]) << 4 | DigitValue(c));
                    heldLength_ = 1;
                    state_ = State::kPlain;
                } else {
                    PassThrough(c);
                }
                break;
            case State::kAfterEqualsCr:
                if (c == '\n') {
                    heldLength_ = 1;
                    state_ = State::kPlain;
                } else {
                    PassThrough(c);
                }
                break;
            case State::kPlain:
                break;
        }
    }
    *in = at;
    return written;
}

void QPReader::EndOfInput() {
    // "=" and one digit lose nothing by passing through; "=" at the very end, with blanks or a CR
    // after it, is the soft line break of a last line without its line end.
    if (state_ == State::kAfterDigit) {
        std::memcpy(replay_, held_, 2);
        replayAt_ = 0;
        replayLength_ = 2;
    }
    // In the other states this drops the held bytes, so "abc= " gives "abc", and input read
    // afterwards starts as plain text.
    heldLength_ = 1;
    state_ = State::kPlain;
}

}  // namespace sorvan
