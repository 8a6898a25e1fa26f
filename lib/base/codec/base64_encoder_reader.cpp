/*
 * Text is produced on demand: Read serves what the pipe already holds and turns to the source when
 * the pipe has nothing to give. The pipe's closed flag marks the end of the text, so it is set
 * after the encoder has written its last characters. Until then a negative pipe result means that
 * more source bytes are needed.
 */
#include "lib/base/codec/base64_encoder_reader.h"

#include "platform/win32/error.h"

namespace sorvan {

Base64EncoderReader::Base64EncoderReader(Stream* source) {
    source_.Assign(AddStreamRef(source));
    encoder_.Assign(new Base64Writer(&pipe_, true));
}

// The encoder goes first: finishing it still writes into the pipe.
Base64EncoderReader::~Base64EncoderReader() {
    encoder_.Assign(nullptr);
    source_.Assign(nullptr);
}

void* Base64EncoderReader::CastTo(ClassIdentifier id) {
    return CastAmong<Base64EncoderReader, ComposableStream>(this, id);
}

std::int32_t Base64EncoderReader::Read(void* buffer, std::int32_t count) {
    if (!source_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    std::int32_t n = pipe_.Read(buffer, count);
    // One piece may yield no text, since the encoder can hold back bytes of an unfinished block,
    // so this repeats until text appears or the pipe is closed.
    while (n < 0 && !pipe_.IsClosed()) {
        char piece[kPiece];
        const std::int32_t got = source_->Read(piece, kPiece);
        if (got < 0) {
            // The pipe stays open here, so the next Read asks the source again.
            return -1;
        }
        if (got == 0) {
            // Finish must come before Close: the held-back bytes and their padding still go into
            // the pipe.
            if (encoder_->Finish() != 0) {
                return -1;
            }
            pipe_.Close();
        } else if (encoder_->Write(piece, std::min(got, kPiece)) < 0) {
            return -1;
        }
        n = pipe_.Read(buffer, count);
    }
    return n;
}

std::int32_t Base64EncoderReader::Write(const void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

StreamState Base64EncoderReader::ReadState() {
    return pipe_.ReadState();
}

StreamState Base64EncoderReader::WriteState() {
    return kStreamError;
}

std::int32_t Base64EncoderReader::GetReadTimeout() {
    if (!source_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return source_->GetReadTimeout();
}

int Base64EncoderReader::SetReadTimeout(std::int32_t milliseconds) {
    if (!source_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return source_->SetReadTimeout(milliseconds);
}

Stream* Base64EncoderReader::GetStream() {
    return source_.Get();
}

}  // namespace sorvan
