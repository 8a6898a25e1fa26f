// IStreams that encode what is written to them (base64 in 76-character lines, or quoted-printable
// in soft-broken lines of at most 68 characters) into another IStream, 1140 input bytes at a time.
#pragma once

#include <string>

#include "mapi/common/streams/com_stream_base.h"

namespace sorvan {

class CEncodingIStreamWriter : public ComStreamBase {
public:
    static constexpr ULONG kInputSize = 1140;

    [[nodiscard]] HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
        return target_->Read(buffer, count, read);
    }
    [[nodiscard]] HRESULT Write(const void* data, ULONG count, ULONG* written) override;
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        return target_->Seek(move, origin, newPosition);
    }
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER size) override { return target_->SetSize(size); }
    [[nodiscard]] HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override {
        return target_->CopyTo(target, count, read, written);
    }
    // Encodes the buffered input, writes it whole to the target, then commits the target.
    [[nodiscard]] HRESULT Commit(DWORD flags) override;
    [[nodiscard]] HRESULT Revert() override { return target_->Revert(); }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override {
        return target_->LockRegion(offset, count, type);
    }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override {
        return target_->UnlockRegion(offset, count, type);
    }
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD flags) override { return target_->Stat(stat, flags); }
    [[nodiscard]] HRESULT Clone(IStream** clone) override { return target_->Clone(clone); }

protected:
    explicit CEncodingIStreamWriter(IStream* target);
    ~CEncodingIStreamWriter() override;
    void LastRelease() override;
    virtual void Encode(const unsigned char* data, ULONG count, std::string* out) const = 0;

private:
    IStream* target_;
    std::string input_;
    std::string output_;
};

class CBase64IStreamWriter final : public CEncodingIStreamWriter {
public:
    explicit CBase64IStreamWriter(IStream* target) : CEncodingIStreamWriter(target) {}

private:
    void Encode(const unsigned char* data, ULONG count, std::string* out) const override;
};

class CQPIStreamWriter final : public CEncodingIStreamWriter {
public:
    // Spaces and tabs from this column on are escaped; a soft break follows column 65.
    static constexpr int kBlankLimit = 64;
    static constexpr int kBreakColumn = 65;

    explicit CQPIStreamWriter(IStream* target) : CEncodingIStreamWriter(target) {}

private:
    void Encode(const unsigned char* data, ULONG count, std::string* out) const override;
};

}  // namespace sorvan
