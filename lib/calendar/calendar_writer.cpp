// Writing a calendar tree as iCalendar text: components, properties and parameters.
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/stream/buffered_writer.h"
#include "lib/base/stream/buffered_writer_impl.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/component.h"
#include "lib/calendar/folded_line_writer.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/parameter.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// Writes a calendar tree by recursion: a component puts out its BEGIN line, its properties, its
// nested components and its END line through a buffered writer, and notes where its own text
// begins and ends. A property lays a folding writer over that buffer, so the name, parameters and
// values of one content line are folded as a whole. Parameters write into the same folding writer
// and settle the quoting value by value. A failure travels up as a nonzero result, while the text
// written before it stays in the stream.
constexpr std::int32_t kComponentBuffer = 4096;

// These kinds get quotes around their values whatever the text holds; for other kinds
// ParameterValueText decides by the characters it finds.
bool IsQuotedKind(int kind) {
    switch (kind) {
        case kParameterAltRep:
        case kParameterCn:
        case kParameterDelegatedFrom:
        case kParameterDelegatedTo:
        case kParameterDir:
        case kParameterMember:
        case kParameterSentBy:
            return true;
        default:
            return false;
    }
}

// Whether a text value goes out escaped: in the kinds that escape, and TEXT values everywhere but
// in the two URI properties, since the reader unescapes every TEXT value it reads (an unescaped
// "," or ";" in a UID would not read back).
bool EscapesValue(int propertyKind, const Value& value) {
    if (PropertyEscapesText(propertyKind)) {
        return true;
    }
    return value.GetType() == kValueText && propertyKind != kPropertyUrl && propertyKind != kPropertyTzUrl;
}

// The stream position, 0 when the stream cannot tell it.
std::int32_t PositionOf(Stream* stream) {
    const std::int64_t position = stream->Seek(0, kSeekCurrent);
    // A position beyond INT32_MAX is reported as 0 too, so 0 can mean either the start or an
    // unknown place.
    return position < 0 || position > INT32_MAX ? 0 : static_cast<std::int32_t>(position);
}

// One parameter value as it goes on the line.
bool ParameterValueText(const Parameter& parameter, Value* value, std::string* text) {
    const char* name = parameter.GetName();
    if (parameter.GetType() == kParameterCustom &&
        (std::strcmp(name, "X-TITLE") == 0 || std::strcmp(name, "X-ADDRESS") == 0)) {
        // These two carry escaped text between quotes.
        text->assign(1, '"');
        // A value that is not a string adds nothing here, and the parameter goes out as a bare
        // pair of quotes.
        if (const StrValue* string = AsStrValue(value)) {
            const std::string& raw = string->GetString();
            // The cut limits the raw text, before escaping lengthens it. Escaping has to precede
            // the caret protection: a line break thus becomes "\n", where protection alone would
            // give "^n".
            AppendProtectedText(
                text, EscapeText(std::string_view(raw).substr(0, CutAtCodePoint(raw, kMaxWrittenText))), true,
                true);
        }
        text->push_back('"');
        return true;
    }
    // The value is written aside first, because the need for quotes shows only in its finished
    // text.
    StringStream written;
    if (value->Write(&written, name) != 0) {
        return false;
    }
    text->assign(written.Text());
    const CalAddressValue* address = AsCalAddressValue(value);
    if (value->GetType() == kValueQuotedText || (address != nullptr && address->IsQuoted())) {
        return true;  // the value wrote its own quotes
    }
    // "GMT+01:00, Berlin" is quoted for its colon and comma, "Europe/Berlin" stays bare.
    if (IsQuotedKind(parameter.GetType()) || text->find_first_of(":;,") != std::string::npos) {
        text->insert(0, 1, '"');
        text->push_back('"');
    }
    return true;
}

}  // namespace

int Component::Write(Stream* stream, const char* /*context*/) {
    BufferedWriter* writer = GetBufferedWriter(stream, kComponentBuffer);
    if (writer == nullptr) {
        return -1;
    }
    begin_ = PositionOf(writer);
    const char* name = GetName();
    // From here on a failure is kept in result and not returned, so that the flush and the release
    // of the writer at the end are reached on every path.
    int result =
        WriteBytes(writer, "BEGIN:") == 0 && WriteBytes(writer, name) == 0 && WriteBytes(writer, "\r\n") == 0
            ? 0
            : -1;
    for (auto kind = properties_.begin(); result == 0 && kind != properties_.end(); ++kind) {
        for (const auto& property : kind->second) {
            if ((result = property->Write(writer, nullptr)) != 0) {
                break;
            }
        }
    }
    for (auto kind = components_.begin(); result == 0 && kind != components_.end(); ++kind) {
        for (const auto& component : kind->second) {
            if ((result = component->Write(writer, nullptr)) != 0) {
                break;
            }
        }
    }
    // "END:" goes out even after a failure, but the name and the line end follow only on success,
    // so a failed component stops at a bare "END:".
    if (WriteBytes(writer, "END:") != 0 && result == 0) {
        result = -1;
    }
    if (result == 0 && (WriteBytes(writer, name) != 0 || WriteBytes(writer, "\r\n") != 0)) {
        result = -1;
    }
    if (writer->Flush() != 0) {
        result = -1;
    }
    end_ = PositionOf(writer);
    ReleaseStream(writer);
    return result;
}

int Property::Write(Stream* stream, const char* /*context*/) {
    // The folding state lasts for one property, which therefore has to start at the beginning of a
    // line.
    FoldedLineWriter line(stream);
    if (WriteBytes(&line, GetName()) != 0) {
        return -1;
    }
    for (const auto& [kind, list] : parameters_) {
        for (const auto& parameter : list) {
            if (const int result = parameter->Write(&line, nullptr); result != 0) {
                return result;
            }
        }
    }
    if (WriteBytes(&line, ":") != 0) {
        return -1;
    }
    for (Value* value = first_.get(); value != nullptr; value = value->GetNext()) {
        if (value != first_.get() && WriteBytes(&line, ",") != 0) {
            return -1;
        }
        // A value that is not a string yields null here and writes itself unescaped, even in a
        // property that escapes.
        StrValue* text = EscapesValue(kind_, *value) ? AsStrValue(value) : nullptr;
        const int result = text != nullptr ? text->WriteEscaped(&line) : value->Write(&line, nullptr);
        if (result != 0) {
            return -1;
        }
    }
    return WriteBytes(&line, "\r\n");
}

int Parameter::Write(Stream* stream, const char* /*context*/) {
    if (WriteBytes(stream, ";") != 0 || WriteBytes(stream, GetName()) != 0 || WriteBytes(stream, "=") != 0) {
        return -1;
    }
    if (values_ != nullptr) {
        // One buffer serves all values, which works because ParameterValueText replaces its
        // content on success.
        std::string text;
        for (Value* value = values_.get(); value != nullptr; value = value->GetNext()) {
            if ((value != values_.get() && WriteBytes(stream, ",") != 0) ||
                !ParameterValueText(*this, value, &text) || WriteBytes(stream, text) != 0) {
                return -1;
            }
        }
        return 0;
    }
    // With no word to write the parameter ends after its "=", and this counts as success.
    if (kind_ == kParameterCustom || enum_ == -1) {
        return 0;
    }
    const char* word = ParameterWord(kind_, enum_);
    if (word == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    return WriteBytes(stream, word);
}

}  // namespace sorvan::Calendar
